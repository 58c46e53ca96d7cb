/*
 * Speaks the server's wire format from the client side over ENet. CTestClient owns one ENet host
 * with at most one peer, at 127.0.0.1. Service turns host events into the connected and
 * disconnected flags and into tPackets in m_Inbox; each message is an 8-byte little-endian header
 * of MAGIC and id, then its body. Waiting goes through WaitFor, which services the host in 1 ms
 * steps and runs m_fnIdle each round, so the inbox fills while WaitFor or Pump run. CBodyWriter
 * and CBodyReader build and parse little-endian bodies with 7-bit length prefixes for strings,
 * CUdpSocket sends raw datagrams, and the free functions hand-build ENet protocol commands.
 */
#include "TestClient.h"
#include <chrono>
#include <cstring>
#include <endian.h>
#include <poll.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <enet/enet.h>
#include "WireIds.h"

namespace TestSupport
{
	namespace
	{
		double Now()
		{
			using namespace std::chrono;
			return duration<double>(steady_clock::now().time_since_epoch()).count();
		}

		enet_uint32 ToENetFlags(uint32_t flags)
		{
			enet_uint32 enetFlags = 0;
			if (flags & SEND_RELIABLE)
				enetFlags |= ENET_PACKET_FLAG_RELIABLE;
			if (flags & SEND_UNSEQUENCED)
				enetFlags |= ENET_PACKET_FLAG_UNSEQUENCED;
			return enetFlags;
		}
	}

	// ---------------------------------------------------------------- CTestClient

	CTestClient::CTestClient()
		: m_pHost(nullptr), m_pPeer(nullptr), m_bConnected(false), m_bDisconnected(false), m_bAutoFlush(true),
		  m_uiDisconnectData(0), m_MalformedCount(0)
	{
		enet_initialize();
	}

	CTestClient::~CTestClient()
	{
		if (m_pPeer && m_bConnected)
		{
			// disconnect_now queues a single notice without waiting for an answer; the flush sends
			// it before the host and its socket are destroyed.
			enet_peer_disconnect_now(m_pPeer, 0);
			enet_host_flush(m_pHost);
		}
		if (m_pHost)
			enet_host_destroy(m_pHost);
	}

	bool CTestClient::Connect(uint16_t port, double timeoutSeconds, size_t channels)
	{
		// One peer at a time: a second Connect fails until Disconnect or a disconnect event clears
		// m_pPeer.
		if (m_pPeer)
			return false;
		// The host is created once and kept across reconnects, so a source address or MTU set
		// after the first Connect no longer applies.
		if (!m_pHost)
		{
			ENetAddress source;
			source.host = ENET_HOST_ANY;
			source.port = 0;
			if (!m_strSourceAddress.empty() && enet_address_set_host_ip(&source, m_strSourceAddress.c_str()) != 0)
				return false;
			m_pHost = enet_host_create(m_strSourceAddress.empty() ? nullptr : &source, 1, channels, 0, 0);
			if (!m_pHost)
				return false;
			// The server compresses with the range coder; so must its clients.
			if (enet_host_compress_with_range_coder(m_pHost) != 0)
				return false;
			// A connection starts from the host's MTU.
			m_pHost->mtu = m_uiMtu;
		}

		ENetAddress address;
		address.port = port;
		if (enet_address_set_host_ip(&address, "127.0.0.1") != 0)
			return false;
		m_pPeer = enet_host_connect(m_pHost, &address, channels, 0);
		if (!m_pPeer)
			return false;
		// Cleared first, so a disconnect from an earlier connection cannot end the wait at once.
		m_bDisconnected = false;
		// The wait ends on either event; a disconnect and a timeout both make the connect fail.
		if (!WaitFor([this] { return m_bConnected || m_bDisconnected; }, timeoutSeconds) || !m_bConnected)
		{
			// A peer ENet has already reset on disconnection is gone.
			if (m_pPeer)
				enet_peer_reset(m_pPeer);
			m_pPeer = nullptr;
			return false;
		}
		// The acknowledgement that completes the connection on the server's side
		// goes out now, not at the next service.
		enet_host_flush(m_pHost);
		return true;
	}

	bool CTestClient::Send(uint32_t id, const std::vector<uint8_t>& body, uint8_t channel, uint32_t flags)
	{
		CBodyWriter writer;
		writer.WriteUInt32(MAGIC).WriteUInt32(id);
		if (!body.empty())
			writer.WriteBytes(body.data(), body.size());
		// An empty body still sends the 8-byte header, so Send never hits SendRaw's refusal of
		// zero-size data.
		return SendRaw(writer.GetData().data(), writer.GetData().size(), channel, flags);
	}

	bool CTestClient::SendRaw(const void* pData, size_t size, uint8_t channel, uint32_t flags)
	{
		// ENet's range coder reads past an empty packet: it cannot be sent.
		if (!m_pPeer || !m_bConnected || size == 0)
			return false;
		ENetPacket* pPacket = enet_packet_create(pData, size, ToENetFlags(flags));
		if (!pPacket)
			return false;
		// When the send fails, ENet did not take the packet, so it is freed here.
		if (enet_peer_send(m_pPeer, channel, pPacket) != 0)
		{
			enet_packet_destroy(pPacket);
			return false;
		}
		// With auto-flush the packet leaves now, not at the next service.
		if (m_bAutoFlush)
			enet_host_flush(m_pHost);
		return true;
	}

	bool CTestClient::SendProtocolCommands(const void* pCommands, size_t size)
	{
		if (!m_pPeer || !m_bConnected || size == 0)
			return false;
		// With a sent time: ENet handles no command after the first that asks
		// for an acknowledgement in a datagram without one.
		enet_uint16 peerId = (enet_uint16)(m_pPeer->outgoingPeerID | ENET_PROTOCOL_HEADER_FLAG_SENT_TIME |
			((enet_uint16)m_pPeer->outgoingSessionID << ENET_PROTOCOL_HEADER_SESSION_SHIFT));
		ENetProtocolHeader header;
		header.peerID = ENET_HOST_TO_NET_16(peerId);
		header.sentTime = ENET_HOST_TO_NET_16((enet_uint16)(enet_time_get() & 0xFFFF));
		std::vector<uint8_t> datagram(sizeof(header) + size);
		memcpy(datagram.data(), &header, sizeof(header));
		memcpy(datagram.data() + sizeof(header), pCommands, size);
		ENetBuffer buffer;
		buffer.data = datagram.data();
		buffer.dataLength = datagram.size();
		return enet_socket_send(m_pHost->socket, &m_pPeer->address, &buffer, 1) == (int)datagram.size();
	}

	void CTestClient::Flush()
	{
		if (m_pHost)
			enet_host_flush(m_pHost);
	}

	bool CTestClient::Receive(tPacket& packet, double timeoutSeconds)
	{
		// Takes the oldest packet, whatever its id.
		if (!WaitFor([this] { return !m_Inbox.empty(); }, timeoutSeconds))
			return false;
		packet = std::move(m_Inbox.front());
		m_Inbox.pop_front();
		return true;
	}

	bool CTestClient::WaitForPacket(uint32_t id, tPacket& packet, double timeoutSeconds)
	{
		// found keeps the position from the last search. WaitFor returns right after the condition
		// succeeds, with no service in between, so the iterator is still valid for the move and
		// erase. Packets of other ids stay queued in order.
		auto fnFind = [this, id](std::deque<tPacket>::iterator& found) {
			for (found = m_Inbox.begin(); found != m_Inbox.end(); ++found)
			{
				if (found->m_uiId == id)
					return true;
			}
			return false;
		};
		std::deque<tPacket>::iterator found;
		if (!WaitFor([&] { return fnFind(found); }, timeoutSeconds))
			return false;
		packet = std::move(*found);
		m_Inbox.erase(found);
		return true;
	}

	void CTestClient::Pump(double seconds)
	{
		double deadline = Now() + seconds;
		// A do-while, so even a zero duration services the host once, unlike WaitFor with a zero
		// timeout.
		do
		{
			if (m_fnIdle)
				m_fnIdle();
			Service(1);
		} while (Now() < deadline);
	}

	bool CTestClient::WaitUntilAcknowledged(double timeoutSeconds)
	{
		return WaitFor([this] {
			// Nothing is queued and nothing awaits acknowledgement. Once the peer is gone this
			// stays false.
			return m_pPeer && enet_list_empty(&m_pPeer->outgoingCommands) && enet_list_empty(&m_pPeer->sentReliableCommands);
		}, timeoutSeconds);
	}

	bool CTestClient::WaitForDisconnect(double timeoutSeconds, uint32_t* pData)
	{
		if (!WaitFor([this] { return m_bDisconnected; }, timeoutSeconds))
			return false;
		if (pData)
			*pData = m_uiDisconnectData;
		return true;
	}

	void CTestClient::Disconnect(uint32_t data, double timeoutSeconds)
	{
		if (!m_pPeer)
			return;
		if (m_bConnected)
		{
			// A graceful disconnect carrying data. If no disconnect event arrives in time, m_pPeer
			// is still set and the reset below drops the peer locally, leaving m_bDisconnected as
			// it was.
			enet_peer_disconnect(m_pPeer, data);
			WaitFor([this] { return m_bDisconnected; }, timeoutSeconds);
		}
		if (m_pPeer)
		{
			enet_peer_reset(m_pPeer);
			m_pPeer = nullptr;
		}
		m_bConnected = false;
	}

	bool CTestClient::WaitFor(const std::function<bool()>& fnDone, double timeoutSeconds)
	{
		double deadline = Now() + timeoutSeconds;
		for (;;)
		{
			// The condition is checked before the deadline, so a condition that already holds
			// succeeds with any timeout, and a timeout of 0 returns without servicing.
			if (fnDone())
				return true;
			if (Now() >= deadline)
				return false;
			if (m_fnIdle)
				m_fnIdle();
			Service(1);
		}
	}

	void CTestClient::Service(uint32_t waitMs)
	{
		if (!m_pHost)
		{
			// With no host there is nothing to service, but the wait still takes its time, so
			// loops keep their pace.
			usleep(waitMs * 1000);
			return;
		}
		ENetEvent event;
		int result = enet_host_service(m_pHost, &event, waitMs);
		// enet_host_service may block up to waitMs for the first event; enet_host_check_events
		// then drains the rest already queued without waiting.
		while (result > 0)
		{
			switch (event.type)
			{
			case ENET_EVENT_TYPE_CONNECT:
				m_bConnected = true;
				break;
			case ENET_EVENT_TYPE_DISCONNECT:
				m_bConnected = false;
				m_bDisconnected = true;
				m_uiDisconnectData = event.data;
				// ENet has reset the peer.
				m_pPeer = nullptr;
				break;
			case ENET_EVENT_TYPE_RECEIVE:
			{
				const uint8_t* pData = event.packet->data;
				size_t size = event.packet->dataLength;
				uint32_t magic = 0;
				if (size >= 8)
					memcpy(&magic, pData, 4);
				// Anything shorter than the 8-byte header, or with another magic, is only counted.
				// For example, an 8-byte packet with the right magic becomes a tPacket with an
				// empty body.
				if (size < 8 || le32toh(magic) != MAGIC)
					m_MalformedCount++;
				else
				{
					tPacket packet;
					uint32_t id;
					memcpy(&id, pData + 4, 4);
					packet.m_uiId = le32toh(id);
					packet.m_ucChannel = event.channelID;
					packet.m_bReliable = (event.packet->flags & ENET_PACKET_FLAG_RELIABLE) != 0;
					packet.m_Body.assign(pData + 8, pData + size);
					m_Inbox.push_back(std::move(packet));
				}
				// The body was copied, so the ENet packet is freed in both cases.
				enet_packet_destroy(event.packet);
				break;
			}
			default:
				break;
			}
			result = enet_host_check_events(m_pHost, &event);
		}
	}

	// ---------------------------------------------------------------- CBodyWriter

	CBodyWriter& CBodyWriter::WriteBytes(const void* pData, size_t size)
	{
		const uint8_t* p = (const uint8_t*)pData;
		m_Data.insert(m_Data.end(), p, p + size);
		return *this;
	}

	CBodyWriter& CBodyWriter::WriteUInt8(uint8_t v) { return WriteBytes(&v, 1); }
	// Values are stored little-endian whatever the host's byte order.
	CBodyWriter& CBodyWriter::WriteUInt16(uint16_t v) { v = htole16(v); return WriteBytes(&v, 2); }
	CBodyWriter& CBodyWriter::WriteUInt32(uint32_t v) { v = htole32(v); return WriteBytes(&v, 4); }
	CBodyWriter& CBodyWriter::WriteInt32(int32_t v) { return WriteUInt32((uint32_t)v); }
	CBodyWriter& CBodyWriter::WriteUInt64(uint64_t v) { v = htole64(v); return WriteBytes(&v, 8); }

	CBodyWriter& CBodyWriter::WriteSingle(float v)
	{
		uint32_t bits;
		memcpy(&bits, &v, 4);
		return WriteUInt32(bits);
	}

	CBodyWriter& CBodyWriter::WriteDouble(double v)
	{
		uint64_t bits;
		memcpy(&bits, &v, 8);
		return WriteUInt64(bits);
	}

	CBodyWriter& CBodyWriter::Write7BitEncodedInt(uint32_t v)
	{
		// Seven bits per byte, low bits first, with the high bit marking that more bytes follow.
		// For example, 300 gives 0xAC 0x02.
		while (v >= 0x80)
		{
			WriteUInt8((uint8_t)(v | 0x80));
			v >>= 7;
		}
		return WriteUInt8((uint8_t)v);
	}

	CBodyWriter& CBodyWriter::WriteString(const std::string& text)
	{
		// There is no terminator: the length prefix alone bounds the text, so embedded zero bytes
		// survive.
		Write7BitEncodedInt((uint32_t)text.size());
		return WriteBytes(text.data(), text.size());
	}

	// ---------------------------------------------------------------- CBodyReader

	bool CBodyReader::ReadBytes(void* pData, size_t size)
	{
		// All or nothing: a short read copies nothing and leaves the position unchanged. A size of
		// zero skips memcpy, as the data pointer of an empty vector may be null.
		if (size > GetRemaining())
			return false;
		if (size)
			memcpy(pData, m_Data.data() + m_Position, size);
		m_Position += size;
		return true;
	}

	bool CBodyReader::ReadUInt8(uint8_t& v) { return ReadBytes(&v, 1); }

	bool CBodyReader::ReadUInt16(uint16_t& v)
	{
		if (!ReadBytes(&v, 2))
			return false;
		v = le16toh(v);
		return true;
	}

	bool CBodyReader::ReadUInt32(uint32_t& v)
	{
		if (!ReadBytes(&v, 4))
			return false;
		v = le32toh(v);
		return true;
	}

	bool CBodyReader::ReadInt32(int32_t& v)
	{
		uint32_t u;
		if (!ReadUInt32(u))
			return false;
		v = (int32_t)u;
		return true;
	}

	bool CBodyReader::ReadUInt64(uint64_t& v)
	{
		if (!ReadBytes(&v, 8))
			return false;
		v = le64toh(v);
		return true;
	}

	bool CBodyReader::ReadSingle(float& v)
	{
		uint32_t bits;
		if (!ReadUInt32(bits))
			return false;
		memcpy(&v, &bits, 4);
		return true;
	}

	bool CBodyReader::ReadDouble(double& v)
	{
		uint64_t bits;
		if (!ReadUInt64(bits))
			return false;
		memcpy(&v, &bits, 8);
		return true;
	}

	bool CBodyReader::Read7BitEncodedInt(uint32_t& v)
	{
		size_t start = m_Position;
		uint32_t result = 0;
		for (int i = 0; i < 5; i++)
		{
			uint8_t byte;
			// At most five bytes. A fifth byte above 0x0F would need more than 32 bits, since the
			// first four bytes give 28. On any failure the position goes back to the start, so a
			// bad integer consumes nothing.
			if (!ReadUInt8(byte) || (i == 4 && byte > 0x0F))
				break;
			result |= (uint32_t)(byte & 0x7F) << (7 * i);
			if (!(byte & 0x80))
			{
				v = result;
				return true;
			}
		}
		m_Position = start;
		return false;
	}

	bool CBodyReader::ReadString(std::string& text)
	{
		size_t start = m_Position;
		uint32_t length;
		// A length longer than the remaining bytes rewinds past the prefix as well, so a failed
		// read leaves the reader where it was.
		if (!Read7BitEncodedInt(length) || length > GetRemaining())
		{
			m_Position = start;
			return false;
		}
		text.assign((const char*)m_Data.data() + m_Position, length);
		m_Position += length;
		return true;
	}

	// ---------------------------------------------------------------- CUdpSocket

	CUdpSocket::CUdpSocket() : m_iSocket(socket(AF_INET, SOCK_DGRAM, 0))
	{
	}

	CUdpSocket::CUdpSocket(const std::string& strSourceAddress) : m_iSocket(socket(AF_INET, SOCK_DGRAM, 0))
	{
		// Bound to the source address with port 0, so the kernel picks the port. If the address
		// cannot be parsed or bound, the socket is closed and every later call fails.
		sockaddr_in address;
		memset(&address, 0, sizeof(address));
		address.sin_family = AF_INET;
		if (m_iSocket >= 0 && (inet_pton(AF_INET, strSourceAddress.c_str(), &address.sin_addr) != 1 ||
			bind(m_iSocket, (const sockaddr*)&address, sizeof(address)) != 0))
		{
			close(m_iSocket);
			m_iSocket = -1;
		}
	}

	CUdpSocket::~CUdpSocket()
	{
		if (m_iSocket >= 0)
			close(m_iSocket);
	}

	bool CUdpSocket::SendTo(uint16_t port, const std::vector<uint8_t>& data)
	{
		if (m_iSocket < 0)
			return false;
		sockaddr_in address;
		memset(&address, 0, sizeof(address));
		address.sin_family = AF_INET;
		address.sin_port = htons(port);
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		return sendto(m_iSocket, data.data(), data.size(), 0, (const sockaddr*)&address, sizeof(address)) == (ssize_t)data.size();
	}

	bool CUdpSocket::Receive(std::vector<uint8_t>& data, double timeoutSeconds)
	{
		if (m_iSocket < 0)
			return false;
		pollfd fd = { m_iSocket, POLLIN, 0 };
		// The 64 KiB buffer holds any UDP datagram; a zero-length datagram comes back as empty
		// data and true.
		if (poll(&fd, 1, (int)(timeoutSeconds * 1000)) <= 0)
			return false;
		uint8_t buffer[65536];
		ssize_t received = recv(m_iSocket, buffer, sizeof(buffer), 0);
		if (received < 0)
			return false;
		data.assign(buffer, buffer + received);
		return true;
	}

	std::vector<std::unique_ptr<CTestClient>> ConnectClients(uint16_t port, const std::string& from, size_t count)
	{
		std::vector<std::unique_ptr<CTestClient>> clients;
		// Clients that fail to connect are dropped, so fewer than count may come back.
		for (size_t i = 0; i < count; i++)
		{
			std::unique_ptr<CTestClient> pClient(new CTestClient());
			pClient->SetSourceAddress(from);
			if (pClient->Connect(port))
				clients.push_back(std::move(pClient));
		}
		return clients;
	}

	std::vector<uint8_t> ConnectRequestDatagram(uint32_t connectId, uint32_t channels)
	{
		// No peer yet, and no sent time.
		std::vector<uint8_t> datagram(2 + sizeof(ENetProtocolConnect));
		enet_uint16 field = ENET_HOST_TO_NET_16(ENET_PROTOCOL_MAXIMUM_PEER_ID);
		memcpy(datagram.data(), &field, 2);
		ENetProtocolConnect request;
		memset(&request, 0, sizeof(request));
		request.header.command = ENET_PROTOCOL_COMMAND_CONNECT | ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE;
		request.header.channelID = 0xFF;
		request.header.reliableSequenceNumber = ENET_HOST_TO_NET_16(1);
		request.outgoingPeerID = ENET_HOST_TO_NET_16(0);
		request.incomingSessionID = 0xFF;
		request.outgoingSessionID = 0xFF;
		request.mtu = ENET_HOST_TO_NET_32(ENET_HOST_DEFAULT_MTU);
		request.windowSize = ENET_HOST_TO_NET_32(ENET_PROTOCOL_MAXIMUM_WINDOW_SIZE);
		request.channelCount = ENET_HOST_TO_NET_32(channels);
		request.packetThrottleInterval = ENET_HOST_TO_NET_32(ENET_PEER_PACKET_THROTTLE_INTERVAL);
		request.packetThrottleAcceleration = ENET_HOST_TO_NET_32(ENET_PEER_PACKET_THROTTLE_ACCELERATION);
		request.packetThrottleDeceleration = ENET_HOST_TO_NET_32(ENET_PEER_PACKET_THROTTLE_DECELERATION);
		// connectID is copied as given, without byte swapping.
		request.connectID = connectId;
		memcpy(datagram.data() + 2, &request, sizeof(request));
		return datagram;
	}

	namespace
	{
		void Append(std::vector<uint8_t>& out, const void* pData, size_t size)
		{
			const uint8_t* p = (const uint8_t*)pData;
			out.insert(out.end(), p, p + size);
		}
	}

	void AppendFragmentCommand(std::vector<uint8_t>& datagram, uint8_t channel, uint16_t start, uint32_t number, uint32_t total,
		uint32_t fragmentSize)
	{
		ENetProtocolSendFragment fragment;
		memset(&fragment, 0, sizeof(fragment));
		fragment.header.command = ENET_PROTOCOL_COMMAND_SEND_FRAGMENT | ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE;
		fragment.header.channelID = channel;
		// Fragments of one message share start as startSequenceNumber, and each takes start +
		// number as its own reliable sequence number.
		fragment.header.reliableSequenceNumber = ENET_HOST_TO_NET_16((uint16_t)(start + number));
		fragment.startSequenceNumber = ENET_HOST_TO_NET_16(start);
		fragment.dataLength = ENET_HOST_TO_NET_16(1);
		// The count is total divided by fragmentSize rounded up, and each offset is number *
		// fragmentSize. For example, total 1000 with size 300 gives 4 fragments, the fourth at
		// offset 900. Each command carries one data byte whatever the fragment size.
		fragment.fragmentCount = ENET_HOST_TO_NET_32((total + fragmentSize - 1) / fragmentSize);
		fragment.fragmentNumber = ENET_HOST_TO_NET_32(number);
		fragment.totalLength = ENET_HOST_TO_NET_32(total);
		fragment.fragmentOffset = ENET_HOST_TO_NET_32(number * fragmentSize);
		Append(datagram, &fragment, sizeof(fragment));
		datagram.push_back(0xAB);
	}

	void AppendReliableCommand(std::vector<uint8_t>& datagram, uint8_t channel, uint16_t sequence)
	{
		ENetProtocolSendReliable reliable;
		memset(&reliable, 0, sizeof(reliable));
		reliable.header.command = ENET_PROTOCOL_COMMAND_SEND_RELIABLE | ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE;
		reliable.header.channelID = channel;
		reliable.header.reliableSequenceNumber = ENET_HOST_TO_NET_16(sequence);
		reliable.dataLength = ENET_HOST_TO_NET_16(1);
		Append(datagram, &reliable, sizeof(reliable));
		datagram.push_back(0xCD);
	}

	std::vector<uint8_t> ConnectBody(const std::string& name, const std::string& password, uint8_t ucGame)
	{
		CBodyWriter writer;
		// The password takes a 7-bit length prefix and the name a 16-bit one; the game byte ends
		// the body.
		writer.WriteUInt32(29).WriteUInt32(1).WriteUInt32(0).WriteUInt32(0).WriteUInt32(0).WriteString(password)
			.WriteUInt16((uint16_t)name.size()).WriteBytes(name.data(), name.size()).WriteUInt8(ucGame);
		return writer.GetData();
	}

	bool JoinAsPlayer(CTestClient& client, uint16_t port, const std::string& name, const std::string& password)
	{
		tPacket packet;
		// Unlike JoinGame, this sends the anticheat answer without waiting for the request.
		// Connect fails if the client already has a peer.
		return client.Connect(port)
			&& client.Send(PACKET_CONNECT, ConnectBody(name, password))
			&& client.WaitForPacket(PACKET_CONNECT_ANSWER, packet)
			// The anticheat request (no files listed) is answered before anything else counts.
			&& client.Send(PACKET_ANTICHEAT, { 0, 0, 0, 0 })
			&& client.Send(PACKET_READY, {})
			&& client.WaitForPacket(PACKET_GAME_START, packet);
	}
}
