/*
 * Keeps a test client's copy of the server's replicated objects. Consume sends each received
 * packet by id to ReadCreate, ReadDelete, ReadSync or an in-place field update, and all of them
 * write into the one id-keyed map that Get, GetIdsOfType and the counters read back. Malformed
 * input goes through Fail, which records a message and returns false, so a caller gets both the
 * failure and its reason. Positions are taken from element bodies at offsets chosen by the type
 * mask, both at creation and on every sync entry. The free functions join a server as a game
 * client and build the sync, local-ped and packet-4 bodies a client sends, in the same layouts the
 * view reads.
 */
#include "ReplicaView.h"
#include <chrono>
#include <cstring>
#include "WireIds.h"

namespace TestSupport
{
	namespace
	{
		// The bit each element kind adds to the mask of the kind it derives from.
		enum : uint32_t
		{
			// A mask is tested bit by bit with Is, so the order of the checks in the offset
			// functions decides which layout a mask with several of these bits gets.
			BIT_ENTITY = 0x4,
			BIT_PED = 0x10,
			BIT_VEHICLE = 0x80,
			BIT_BLIP = 0x100,
			BIT_TRAIN = 0x800,
			BIT_PICKUP = 0x1000,
			BIT_MARKER = 0x2000,
		};

		bool Is(uint32_t uiType, uint32_t uiBit) { return (uiType & uiBit) != 0; }

		// Copies three floats in host byte order, with no endian conversion. It returns false and
		// leaves pOut untouched when fewer than 12 bytes remain at offset; for example, a 20-byte
		// body allows offsets up to 8.
		bool ReadFloat3(const std::vector<uint8_t>& body, size_t offset, float* pOut)
		{
			if (offset + 12 > body.size())
				return false;
			memcpy(pOut, body.data() + offset, 12);
			return true;
		}

		// Where the position sits in the element's create data (followed by its
		// sync data); false for kinds that carry none there.
		bool CreatePositionOffset(uint32_t uiType, const std::vector<uint8_t>& body, size_t& offset)
		{
			// Blips, markers and pickups are tested before the entity bit, so their position comes
			// from the body's first byte whatever other bits the mask holds.
			if (Is(uiType, BIT_BLIP) || Is(uiType, BIT_MARKER) || Is(uiType, BIT_PICKUP))
			{
				offset = 0;
				return true;
			}
			if (!Is(uiType, BIT_ENTITY))
				return false;
			const size_t entity = 6; // model, interior, creation kind
			if (Is(uiType, BIT_PED))
			{
				// A ped's position follows 14 bytes: the 6 entity bytes, a 4-byte ped type and a
				// 4-byte sync reference id. This is the layout LocalPedBody writes.
				offset = entity + 4 + 4; // ped type, sync reference id
				return true;
			}
			// Tested before the vehicle branch, so a mask holding the train bit gets no position
			// even when it also holds the vehicle bit.
			if (Is(uiType, BIT_TRAIN))
				return false;
			if (Is(uiType, BIT_VEHICLE))
			{
				// The body needs at least 11 bytes: the 6 entity bytes, the 4-byte flags word read
				// next and the byte after it.
				if (body.size() < entity + 5)
					return false;
				uint32_t uiFlags = 0;
				memcpy(&uiFlags, body.data() + entity, 4);
				// Bit 2 of the flags chooses a 16-byte or a 4-byte field. For example, flags 0
				// give 6+4+1+4+48 = 63 and flags 2 give 75. Whether 12 bytes exist there is left
				// to ReadFloat3.
				offset = entity + 4 + 1 + ((uiFlags & 2) ? 16 : 4) + 48;
				return true;
			}
			// Every other entity kind gets offset 54: the 6 entity bytes plus the 48 bytes that
			// come before the position row.
			offset = entity + 48; // the matrix's position row
			return true;
		}

		// Offsets into a sync entry's body, which has no entity prefix. A ped's position follows
		// its 4-byte sync reference id, as PlayerSyncBody writes it. A blip's starts the body.
		// Other non-train entities have it after 48 bytes, where VehicleSyncBody puts it. The ped
		// test comes first, so a mask with both the ped and entity bits takes offset 4.
		bool SyncPositionOffset(uint32_t uiType, size_t& offset)
		{
			if (Is(uiType, BIT_PED))
				offset = 4;
			else if (Is(uiType, BIT_BLIP))
				offset = 0;
			else if (Is(uiType, BIT_ENTITY) && !Is(uiType, BIT_TRAIN))
				offset = 48;
			else
				return false;
			return true;
		}

		// Skips one argument body of the tag; false for tags a test never sees.
		bool SkipArgument(CBodyReader& reader, uint8_t tag)
		{
			uint8_t b = 0;
			uint32_t u = 0;
			std::string text;
			// Tag 0 has no body, tag 1 one byte, tag 2 a length-prefixed string, tags 4 to 6 four
			// bytes and tags 15 and 16 eight bytes. Any other tag stops decoding of the whole data
			// map, since its size is unknown.
			switch (tag)
			{
			case 0: return true;
			case 1: return reader.ReadUInt8(b);
			case 2: return reader.ReadString(text);
			case 4: case 5: case 6: return reader.ReadUInt32(u);
			case 15: case 16: { uint64_t v; return reader.ReadUInt64(v); }
			default: return false;
			}
		}
	}

	// The pointer stays valid across other inserts but dangles once a delete packet erases that
	// id. It is null for ids never created or already deleted.
	const tReplica* CReplicaView::Get(int32_t iId) const
	{
		auto it = m_Objects.find(iId);
		return it == m_Objects.end() ? nullptr : &it->second;
	}

	// An object matches when its type holds every bit of the mask. A mask of 0 therefore returns
	// every id, and BIT_ENTITY|BIT_PED returns only objects holding both bits. Ids come out in
	// ascending order, as the map keeps them.
	std::vector<int32_t> CReplicaView::GetIdsOfType(uint32_t uiMask) const
	{
		std::vector<int32_t> ids;
		for (const auto& entry : m_Objects)
			if ((entry.second.m_uiType & uiMask) == uiMask)
				ids.push_back(entry.first);
		return ids;
	}

	// Returning false lets a reader record an error and bail out in one statement. The message
	// list only grows.
	bool CReplicaView::Fail(const std::string& error)
	{
		m_Errors.push_back(error);
		return false;
	}

	void CReplicaView::ConsumeInbox(CTestClient& client)
	{
		// Each packet is consumed before it is popped. The result is not checked, so packets
		// Consume rejects are dropped here, not kept.
		while (!client.GetInbox().empty())
		{
			Consume(client.GetInbox().front());
			client.GetInbox().pop_front();
		}
	}

	bool CReplicaView::Consume(const tPacket& packet)
	{
		// Ids outside these cases return false without recording an error, so callers such as
		// tGamePeer::Poll can tell which packets the view does not handle. Malformed known packets
		// also return false, through Fail.
		CBodyReader reader(packet.m_Body);
		uint16_t count = 0;
		int32_t iId = -1, iValue = -1;
		switch (packet.m_uiId)
		{
		case PACKET_SYNC:
			return ReadSync(reader);
		case PACKET_YOUR_PLAYER:
			if (!reader.ReadInt32(m_iPlayerId))
				return Fail("short packet 5");
			return true;
		case PACKET_CREATE:
			return ReadCreate(reader);
		case PACKET_DELETE:
			return ReadDelete(reader);
		case PACKET_SYNCER:
		case PACKET_PARENT:
		case PACKET_DIMENSION:
			// These three packets must carry exactly one (id, value) pair; any other count counts
			// as malformed, not as a list.
			if (!reader.ReadUInt16(count) || count != 1 || !reader.ReadInt32(iId) || !reader.ReadInt32(iValue))
				return Fail("bad packet " + std::to_string(packet.m_uiId));
			// Unknown targets are rejected before m_Objects[iId] could default-create an entry for
			// them.
			if (!Has(iId))
				return Fail("packet " + std::to_string(packet.m_uiId) + " for unknown object " + std::to_string(iId));
			if (packet.m_uiId == PACKET_SYNCER)
				m_Objects[iId].m_iSyncer = iValue;
			else if (packet.m_uiId == PACKET_PARENT)
				m_Objects[iId].m_iParent = iValue;
			else
				m_Objects[iId].m_iDimension = iValue;
			return true;
		case PACKET_NAME:
		{
			std::string name;
			if (!reader.ReadUInt16(count) || count != 1 || !reader.ReadInt32(iId) || !reader.ReadString(name))
				return Fail("bad packet 18");
			if (!Has(iId))
				return Fail("packet 18 for unknown object " + std::to_string(iId));
			m_Objects[iId].m_strName = name;
			return true;
		}
		default:
			return false;
		}
	}

	bool CReplicaView::ReadCreate(CBodyReader& reader)
	{
		uint16_t count = 0;
		// Each of the count entries is a 16-bit length followed by that many bytes.
		if (!reader.ReadUInt16(count))
			return Fail("short packet 11");
		for (uint16_t i = 0; i < count; i++)
		{
			uint16_t length = 0;
			// A length beyond what remains aborts the whole packet, while entries before it stay
			// applied.
			if (!reader.ReadUInt16(length) || length > reader.GetRemaining())
				return Fail("create entry longer than the packet");
			// Each entry is copied into its own buffer, so parsing it can never read into the next
			// entry.
			std::vector<uint8_t> entry(length);
			reader.ReadBytes(entry.data(), length);
			CBodyReader body(entry);
			tReplica replica;
			uint32_t uiSyncer = 0;
			uint16_t dataCount = 0;
			if (!body.ReadUInt32(replica.m_uiType) || !body.ReadInt32(replica.m_iId) || !body.ReadUInt32(uiSyncer) ||
				!body.ReadInt32(replica.m_iParent) || !body.ReadInt32(replica.m_iDimension) ||
				!body.ReadString(replica.m_strName) || !body.ReadUInt16(dataCount))
				return Fail("short create entry");
			// The all-ones syncer marks no syncer and becomes -1; any other value is stored as a
			// signed number.
			replica.m_iSyncer = uiSyncer == 0xFFFFFFFFu ? -1 : (int32_t)uiSyncer;
			bool bDecoded = true;
			// The data map is only skipped, entry by entry. One unknown tag leaves bDecoded false
			// and stops the loop, since the later bytes can no longer be located.
			for (uint16_t d = 0; d < dataCount && bDecoded; d++)
			{
				std::string key;
				uint8_t tag = 0;
				bDecoded = body.ReadString(key) && body.ReadUInt8(tag) && SkipArgument(body, tag);
			}
			// The rest is kept as m_Body only when the whole map was skipped. Otherwise the body
			// stays empty and no position is read.
			if (bDecoded)
			{
				replica.m_Body.resize(body.GetRemaining());
				body.ReadBytes(replica.m_Body.data(), replica.m_Body.size());
				size_t offset = 0;
				if (CreatePositionOffset(replica.m_uiType, replica.m_Body, offset))
					replica.m_bHasPosition = ReadFloat3(replica.m_Body, offset, replica.m_rgfPosition);
			}
			// A second create for an id is logged as an error, yet it still replaces the stored
			// replica and counts as a create; the loop goes on.
			if (Has(replica.m_iId))
				Fail("object " + std::to_string(replica.m_iId) + " created twice");
			// Assignment replaces any earlier replica whole, so its sync count and position start
			// over.
			m_Objects[replica.m_iId] = replica;
			m_uiCreates++;
		}
		return true;
	}

	bool CReplicaView::ReadDelete(CBodyReader& reader)
	{
		uint16_t count = 0;
		if (!reader.ReadUInt16(count))
			return Fail("short packet 12");
		// Ids the view never had are skipped without error and are not counted, so GetDeleteCount
		// counts only replicas actually removed.
		for (uint16_t i = 0; i < count; i++)
		{
			int32_t iId = -1;
			if (!reader.ReadInt32(iId))
				return Fail("short packet 12");
			// A destruction is announced to every client, also to those that
			// never had the object.
			if (m_Objects.erase(iId) != 0)
				m_uiDeletes++;
		}
		return true;
	}

	bool CReplicaView::ReadSync(CBodyReader& reader)
	{
		uint16_t count = 0;
		if (!reader.ReadUInt16(count))
			return Fail("short packet 4");
		for (uint16_t i = 0; i < count; i++)
		{
			uint16_t length = 0;
			uint32_t uiType = 0;
			int32_t iId = -1;
			// The entry length counts the 4-byte type and the 4-byte id, so it must be at least 8
			// and the body is length - 8. For example, a length of 20 leaves a 12-byte body,
			// exactly one position. The remaining-bytes check runs after type and id are read, so
			// it compares against what is left for the body.
			if (!reader.ReadUInt16(length) || length < 8 || !reader.ReadUInt32(uiType) || !reader.ReadInt32(iId) ||
				length - 8u > reader.GetRemaining())
				return Fail("bad sync entry");
			std::vector<uint8_t> body(length - 8u);
			reader.ReadBytes(body.data(), body.size());
			auto it = m_Objects.find(iId);
			if (it == m_Objects.end())
			{
				// An unknown object is logged, but its bytes were already consumed, so the loop
				// moves on to the next entry and the packet still returns true.
				Fail("sync of unknown object " + std::to_string(iId));
				continue;
			}
			// Counted even when the entry yields no position.
			it->second.m_uiSyncCount++;
			size_t offset = 0;
			// The offset follows the entry's own type, not the type stored at creation. ReadFloat3
			// writes the replica's position only after its bounds check passes, so a short body
			// leaves the last known position in place.
			if (SyncPositionOffset(uiType, offset) && ReadFloat3(body, offset, it->second.m_rgfPosition))
				it->second.m_bHasPosition = true;
		}
		return true;
	}

	// Reuses an existing connection. When pSlot is given, the slot is the first four bytes of the
	// connect answer.
	bool JoinGame(CTestClient& client, uint16_t port, const std::string& name, uint8_t ucGame, uint32_t* pSlot)
	{
		if (!client.IsConnected() && !client.Connect(port))
			return false;
		tPacket packet;
		if (!client.Send(PACKET_CONNECT, ConnectBody(name, std::string(), ucGame)) || !client.WaitForPacket(PACKET_CONNECT_ANSWER, packet))
			return false;
		if (pSlot)
		{
			CBodyReader reader(packet.m_Body);
			if (!reader.ReadUInt32(*pSlot))
				return false;
		}
		// The game server asks for the digests of its anticheat files before it
		// accepts (same channel, so the request is here by now) and reads nothing
		// else until they match; with no files listed the answer is an empty list.
		tPacket request;
		// A timeout of 0 only looks at what is already in the inbox, without servicing the host.
		// Only a request listing no files is answered, with a 32-bit count of zero. A request that
		// lists files makes the join fail.
		if (client.WaitForPacket(PACKET_ANTICHEAT, request, 0.0))
		{
			CBodyReader reader(request.m_Body);
			uint32_t uiCount = 0;
			if (!reader.ReadUInt32(uiCount) || uiCount != 0 || !client.Send(PACKET_ANTICHEAT, { 0, 0, 0, 0 }))
				return false;
		}
		// packet is reused for the game-start wait, so the connect answer in it is overwritten.
		return client.Send(PACKET_READY, {}) && client.WaitForPacket(PACKET_GAME_START, packet);
	}

	bool JoinWithPlayer(CTestClient& client, CReplicaView& view, uint16_t port, const std::string& name,
		const std::string& from, double timeoutSeconds)
	{
		// The source address must be set before JoinGame connects, because Connect reads it only
		// when it first creates the ENet host.
		client.SetSourceAddress(from);
		if (!JoinGame(client, port, name))
			return false;
		auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
		// Pumps in 20 ms steps and feeds everything received to the view until the player packet
		// sets the player id. Other packets are dropped by ConsumeInbox.
		while (view.GetPlayerId() < 0 && std::chrono::steady_clock::now() < deadline)
		{
			client.Pump(0.02);
			view.ConsumeInbox(client);
		}
		return view.GetPlayerId() >= 0;
	}

	std::vector<uint8_t> PlayerSyncBody(const tPlayerSync& sync)
	{
		// The position starts at byte 4, after the -1 sync reference id, which is where
		// SyncPositionOffset looks for a ped. The heading is written twice.
		CBodyWriter writer;
		writer.WriteInt32(-1); // sync reference id
		for (float f : sync.m_rgfPosition)
			writer.WriteSingle(f);
		for (int i = 0; i < 6; i++) // sync reference vector, velocity
			writer.WriteSingle(0.0f);
		writer.WriteSingle(sync.m_fHeading).WriteSingle(sync.m_fHeading).WriteSingle(sync.m_fHealth);
		writer.WriteUInt8(sync.m_ucVehicleState).WriteInt32(sync.m_iVehicle).WriteUInt8(sync.m_ucSeat).WriteUInt16(0); // and weapon
		writer.WriteUInt16(0).WriteUInt16(0).WriteUInt8(0).WriteSingle(0.0f).WriteUInt8(0).WriteUInt8(0);
		// The player block.
		writer.WriteUInt16(0);
		uint8_t block[48] = {};
		writer.WriteBytes(block, sizeof(block)).WriteUInt32(0).WriteUInt8(1).WriteUInt16(4);
		return writer.GetData();
	}

	std::vector<uint8_t> VehicleSyncBody(const float rgfPosition[3], const float rgfVelocity[3])
	{
		// Sixteen floats form the matrix in rows of four. i % 5 == 0 hits indices 0, 5 and 10, the
		// diagonal of the first three rows. The position then fills bytes 48 to 59 and is followed
		// by 1.0, matching the sync offset of 48 used for entities.
		CBodyWriter writer;
		// The matrix: the identity rotation, then the position row.
		for (int i = 0; i < 12; i++)
			writer.WriteSingle(i % 5 == 0 ? 1.0f : 0.0f);
		for (int i = 0; i < 3; i++)
			writer.WriteSingle(rgfPosition[i]);
		writer.WriteSingle(1.0f);
		for (int i = 0; i < 3; i++)
			writer.WriteSingle(rgfVelocity[i]);
		for (int i = 0; i < 3; i++) // turn velocity
			writer.WriteSingle(0.0f);
		writer.WriteUInt32(0).WriteSingle(1000.0f); // flags, health
		for (int i = 0; i < 3; i++) // relayed values
			writer.WriteSingle(0.0f);
		writer.WriteUInt8(0).WriteUInt32(0).WriteUInt8(0).WriteUInt8(0); // byte, word, no damage, no extras
		return writer.GetData();
	}

	std::vector<uint8_t> LocalPedBody(uint32_t uiLocalId, uint64_t uiToken, const float rgfPosition[3])
	{
		// The create part follows ReadCreate's order without type and id: syncer, parent,
		// dimension, name, data count. The ped part is 6 entity bytes plus a 4-byte ped type. The
		// sync part begins with the reference id, so the position lands at offset 14 of the
		// element body, as CreatePositionOffset expects.
		CBodyWriter writer;
		writer.WriteUInt32(uiLocalId).WriteUInt64(uiToken);
		// Create: no syncer, parent or dimension, no name, no data; model,
		// interior, creation kind, ped type.
		writer.WriteUInt32(0xFFFFFFFF).WriteInt32(-1).WriteInt32(0).WriteString("").WriteUInt16(0);
		writer.WriteInt32(7).WriteUInt8(0).WriteUInt8(0).WriteUInt32(4);
		// Sync: reference id, position, reference vector, velocity, rotation,
		// heading, health, no vehicle, weapon and the rest, no blob.
		writer.WriteInt32(-1);
		for (int i = 0; i < 3; i++)
			writer.WriteSingle(rgfPosition[i]);
		for (int i = 0; i < 6; i++)
			writer.WriteSingle(0.0f);
		writer.WriteSingle(0.0f).WriteSingle(0.0f).WriteSingle(100.0f);
		writer.WriteUInt8(0).WriteInt32(-1).WriteUInt8(0).WriteUInt16(0);
		writer.WriteUInt16(0).WriteUInt16(0).WriteUInt8(0).WriteSingle(0.0f).WriteUInt8(0).WriteUInt8(0);
		return writer.GetData();
	}

	bool ReadLocalEntityAnswer(const std::vector<uint8_t>& body, uint32_t& uiLocalId, int32_t& iId)
	{
		// Type and token are read only to step past them. The reads run in order and stop at the
		// first short one, so uiLocalId may already be set when false comes back.
		CBodyReader reader(body);
		uint32_t uiType = 0;
		uint64_t uiToken = 0;
		return reader.ReadUInt32(uiType) && reader.ReadUInt32(uiLocalId) && reader.ReadUInt64(uiToken) && reader.ReadInt32(iId);
	}

	std::vector<uint8_t> SyncPacket(uint32_t uiType, int32_t iId, const std::vector<uint8_t>& body)
	{
		// One entry whose length is the body size + 8, covering type and id: the form ReadSync
		// takes apart.
		CBodyWriter writer;
		writer.WriteUInt16(1).WriteUInt16((uint16_t)(body.size() + 8)).WriteUInt32(uiType).WriteInt32(iId)
			.WriteBytes(body.data(), body.size());
		return writer.GetData();
	}
}
