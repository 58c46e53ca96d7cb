#pragma once
// A transport that records every packet handed to it instead of sending it,
// and a manager fixture with a console and joined clients, shared by the
// machine and networked-object tests.
#include <cstring>
#include <initializer_list>
#include <vector>
#include <gtest/gtest.h>
#include "Multiplayer/NetObjectMgr.h"
#include "Network/NetCompatibilityShim.h"

namespace NetTest
{
	using namespace Tavrin3D;

	typedef std::vector<uint8_t> tBytes;

	struct tSent
	{
		tPeerHandle m_Peer;       // none for a broadcast
		tBytes m_Bytes;
		ePacketPriority m_Priority;
		uint32 m_uiFlags;
		uint8 m_ucChannel;

		uint32 GetId() const
		{
			uint32 id = 0;
			if (m_Bytes.size() >= 8)
				memcpy(&id, &m_Bytes[4], 4);
			return id;
		}
		tBytes GetBody() const { return m_Bytes.size() >= 8 ? tBytes(m_Bytes.begin() + 8, m_Bytes.end()) : tBytes(); }
	};

	class CRecordingNetSystem : public CENetSystem
	{
	public:
		explicit CRecordingNetSystem(CNetEvents* pSink) : CENetSystem(pSink) {}

		bool SendPacket(tPeerHandle peer, Packet* pPacket, ePacketPriority priority, ePacketFlags flags, uint8 channel) override
		{
			const uint8* pData = pPacket->GetData();
			m_Sent.push_back({ peer, tBytes(pData, pData + pPacket->GetLength()), priority, (uint32)flags, channel });
			return true;
		}

		std::vector<tSent> m_Sent;
	};

	class CRecordingSink : public CNetCompatibilityShim
	{
	public:
		CRecordingSink()
		{
			delete m_pNetSystem;
			m_pNetSystem = m_pRecorder = new CRecordingNetSystem(this);
		}

		std::vector<tSent>& Sent() { return m_pRecorder->m_Sent; }

		CRecordingNetSystem* m_pRecorder;
	};

	// Little-endian byte builders for expected packets.
	inline void Append(tBytes& bytes, uint32 value, size_t size)
	{
		for (size_t i = 0; i < size; i++)
			bytes.push_back((uint8_t)(value >> (8 * i)));
	}

	// A packet header followed by the given body bytes.
	inline tBytes PacketBytes(uint32 id, std::initializer_list<tBytes> parts)
	{
		tBytes bytes;
		Append(bytes, Packet::MAGIC, 4);
		Append(bytes, id, 4);
		for (const tBytes& part : parts)
			bytes.insert(bytes.end(), part.begin(), part.end());
		return bytes;
	}
	inline tBytes U8(uint32 v) { tBytes b; Append(b, v, 1); return b; }
	inline tBytes U16(uint32 v) { tBytes b; Append(b, v, 2); return b; }
	inline tBytes U32(uint32 v) { tBytes b; Append(b, v, 4); return b; }
	inline tBytes I32(int32 v) { return U32((uint32)v); }
	// A short string: one length byte and the text.
	inline tBytes Str(const char* sz)
	{
		tBytes b;
		size_t length = strlen(sz);
		b.push_back((uint8_t)length);
		b.insert(b.end(), sz, sz + length);
		return b;
	}

	// The peer of a client slot: a connection of the transport's slot of the same number.
	inline tPeerHandle PeerOf(int slot) { return tPeerHandle((uint32)slot, 1); }

	// An element with a position and a switch that refuses destruction.
	class CTestObject : public CNetObject
	{
	public:
		explicit CTestObject(CNetObjectMgr* pManager, uint32 uiType = 1) : CNetObject(pManager, uiType) { s_iAlive++; }
		~CTestObject() override { s_iAlive--; }

		bool CanBeDeleted() override { return m_bDeletable; }
		bool GetPosition(CVector3D& vec) override { vec = m_vecPosition; return true; }
		bool SetPosition(const CVector3D& vec) override
		{
			m_vecPosition = vec;
			NoteMoved();
			return true;
		}

		bool m_bDeletable = true;
		CVector3D m_vecPosition;
		static inline int s_iAlive = 0;
	};

	// A server-mode manager with the console in slot 255 and clients on demand.
	class CNetWorld
	{
	public:
		explicit CNetWorld(size_t capacity = CNetObjectMgr::MAX_OBJECTS)
			: m_Manager(nullptr, true, capacity)
		{
			m_Manager.SetEventSink(&m_Sink);
			CNetMachine* pConsole = new CNetMachine(&m_Manager);
			pConsole->SetIndex(CNetMachine::CONSOLE_INDEX);
			pConsole->SetName("Console");
			pConsole->SetConsole(true);
			pConsole->SetAdministrator(true);
			pConsole->SetJoined(true);
			m_Manager.GetNetMachines()->SetMachine(CNetMachine::CONSOLE_INDEX, pConsole);
			pConsole->Release();
		}

		CNetMachine* AddClient(int slot, bool bJoined = true, const char* szName = "Client")
		{
			CNetMachine* pMachine = new CNetMachine(&m_Manager);
			pMachine->SetIndex(slot);
			pMachine->SetPeer(PeerOf(slot));
			pMachine->SetName(szName);
			pMachine->SetJoined(bJoined);
			m_Manager.GetNetMachines()->SetMachine((size_t)slot, pMachine);
			pMachine->Release();
			return pMachine;
		}

		CNetMachine* GetConsole() { return m_Manager.GetNetMachines()->GetMachine(CNetMachine::CONSOLE_INDEX); }
		std::vector<tSent>& Sent() { return m_Sink.Sent(); }

		// Declared first, so it outlives the manager (whose destruction still sends).
		CRecordingSink m_Sink;
		CNetObjectMgr m_Manager;
	};

	// The ids a delete packet (12) carries, in order.
	inline std::vector<int32> DeleteIds(const tSent& sent)
	{
		std::vector<int32> ids;
		tBytes body = sent.GetBody();
		for (size_t at = 2; sent.GetId() == 12 && at + 4 <= body.size(); at += 4)
		{
			int32 iId;
			memcpy(&iId, &body[at], 4);
			ids.push_back(iId);
		}
		return ids;
	}

	// One expected packet: recipient (none for a broadcast), channel and bytes;
	// every one is reliable at priority 3.
	struct tExpected
	{
		tPeerHandle m_Peer;
		uint8 m_ucChannel;
		tBytes m_Bytes;
	};

	inline void ExpectSent(const std::vector<tSent>& sent, const std::vector<tExpected>& expected, const char* szCase)
	{
		SCOPED_TRACE(szCase);
		ASSERT_EQ(sent.size(), expected.size());
		for (size_t i = 0; i < sent.size(); i++)
		{
			SCOPED_TRACE(i);
			EXPECT_EQ(sent[i].m_Bytes, expected[i].m_Bytes);
			EXPECT_EQ(sent[i].m_Peer, expected[i].m_Peer);
			EXPECT_EQ(sent[i].m_Priority, PACKET_PRIORITY_LOW);
			uint32 flags = PACKET_FLAG_RELIABLE | (expected[i].m_Peer ? 0 : PACKET_FLAG_BROADCAST);
			EXPECT_EQ(sent[i].m_uiFlags, flags);
			EXPECT_EQ(sent[i].m_ucChannel, expected[i].m_ucChannel);
		}
	}
}
