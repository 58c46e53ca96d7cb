#pragma once
// A game client for tests: connects to 127.0.0.1 with libenet, sends framed
// packets (magic, id, body) and decodes the framed packets it receives. Bodies
// are built and parsed with CBodyWriter and CBodyReader (little-endian values,
// strings as a LEB128 byte length and the bytes). A plain UDP socket covers the
// raw datagrams that bypass the game protocol.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct _ENetHost;
struct _ENetPeer;

namespace TestSupport
{
	// Send flags (the same bits the server uses for its packets).
	enum eSendFlags
	{
		SEND_UNRELIABLE = 0,
		SEND_RELIABLE = 1,
		SEND_UNSEQUENCED = 2,
	};

	// One framed packet as received.
	struct tPacket
	{
		uint32_t m_uiId = 0;
		uint8_t m_ucChannel = 0;
		// How ENet delivered it: reliably (a reliable send, or any packet ENet had
		// to fragment) or not.
		bool m_bReliable = false;
		std::vector<uint8_t> m_Body;
	};

	class CTestClient
	{
	public:
		static constexpr uint32_t MAGIC = 0x54523402;

		CTestClient();
		~CTestClient();
		CTestClient(const CTestClient&) = delete;
		CTestClient& operator=(const CTestClient&) = delete;

		// Called between service calls while the client waits; lets a test drive
		// a server that runs in the same thread.
		void SetIdle(std::function<void()> fnIdle) { m_fnIdle = std::move(fnIdle); }

		// The local address the client sends from (default: any). Another loopback
		// address, such as 127.0.0.2, makes the client a second address to the server.
		// Takes effect at the first Connect.
		void SetSourceAddress(const std::string& strAddress) { m_strSourceAddress = strAddress; }
		// The MTU the client asks for when it connects (default: the game
		// clients' 1400, whatever ENet's own default is).
		void SetMtu(uint32_t mtu) { m_uiMtu = mtu; }

		// Connects to 127.0.0.1:port and waits for the connection.
		bool Connect(uint16_t port, double timeoutSeconds = 5.0, size_t channels = 255);
		bool IsConnected() const { return m_bConnected; }

		// Sends magic, id and body on a channel.
		bool Send(uint32_t id, const std::vector<uint8_t>& body, uint8_t channel = 0, uint32_t flags = SEND_RELIABLE);
		// Sends the bytes as they are (for malformed packets; not empty ones,
		// which ENet's compression cannot carry).
		bool SendRaw(const void* pData, size_t size, uint8_t channel = 0, uint32_t flags = SEND_RELIABLE);
		// With auto-flush off (it is on by default), sends wait for Flush or the
		// next service call, so many packets share a datagram.
		void SetAutoFlush(bool bAutoFlush) { m_bAutoFlush = bAutoFlush; }
		void Flush();

		// The oldest framed packet not yet taken.
		bool Receive(tPacket& packet, double timeoutSeconds = 5.0);
		// The first packet with the id; packets with other ids stay queued.
		bool WaitForPacket(uint32_t id, tPacket& packet, double timeoutSeconds = 5.0);
		// Waits until the server has acknowledged every reliable packet sent so
		// far. ENet acknowledges data only on a connection it has fully made, so
		// this also tells that the server's side of the connection is up.
		bool WaitUntilAcknowledged(double timeoutSeconds = 5.0);
		// Services for the given time, collecting what arrives.
		void Pump(double seconds);
		// Collects what has arrived without waiting (for a driver of many clients).
		void Poll() { Service(0); }
		// The client's ENet host (null before the first Connect): its socket to
		// wait on, or hooks such as a datagram filter.
		_ENetHost* GetHost() const { return m_pHost; }

		// Waits until the server ends the connection; its data word into *pData.
		bool WaitForDisconnect(double timeoutSeconds = 5.0, uint32_t* pData = nullptr);
		// Ends the connection gracefully (reset when the server does not answer).
		void Disconnect(uint32_t data = 0, double timeoutSeconds = 2.0);

		// Sends ENet protocol commands as they are, in one datagram from the
		// client's socket to the server, addressed to the client's connection
		// (for commands ENet itself would never send: fragments of a packet that
		// never completes, reliable commands ahead of a sequence number that
		// never comes). The command fields are in network byte order.
		bool SendProtocolCommands(const void* pCommands, size_t size);

		// Packets received so far and not yet taken.
		std::deque<tPacket>& GetInbox() { return m_Inbox; }
		// Received packets too short for the header or without the magic.
		size_t GetMalformedCount() const { return m_MalformedCount; }
		bool WasDisconnected() const { return m_bDisconnected; }
		uint32_t GetDisconnectData() const { return m_uiDisconnectData; }

	private:
		// Handles every event that arrives within waitMs.
		void Service(uint32_t waitMs);
		bool WaitFor(const std::function<bool()>& fnDone, double timeoutSeconds);

		_ENetHost* m_pHost;
		_ENetPeer* m_pPeer;
		bool m_bConnected;
		bool m_bDisconnected;
		bool m_bAutoFlush;
		uint32_t m_uiDisconnectData;
		size_t m_MalformedCount;
		std::deque<tPacket> m_Inbox;
		std::function<void()> m_fnIdle;
		std::string m_strSourceAddress;
		uint32_t m_uiMtu = 1400;
	};

	// Little-endian values and LEB128-length strings into a byte buffer.
	class CBodyWriter
	{
	public:
		CBodyWriter& WriteUInt8(uint8_t v);
		CBodyWriter& WriteUInt16(uint16_t v);
		CBodyWriter& WriteUInt32(uint32_t v);
		CBodyWriter& WriteInt32(int32_t v);
		CBodyWriter& WriteUInt64(uint64_t v);
		CBodyWriter& WriteSingle(float v);
		CBodyWriter& WriteDouble(double v);
		CBodyWriter& Write7BitEncodedInt(uint32_t v);
		CBodyWriter& WriteString(const std::string& text);
		CBodyWriter& WriteBytes(const void* pData, size_t size);

		const std::vector<uint8_t>& GetData() const { return m_Data; }

	private:
		std::vector<uint8_t> m_Data;
	};

	// The mirror of CBodyWriter; every read fails (reading nothing) when the
	// bytes left are too few.
	class CBodyReader
	{
	public:
		explicit CBodyReader(const std::vector<uint8_t>& data) : m_Data(data), m_Position(0) {}

		bool ReadUInt8(uint8_t& v);
		bool ReadUInt16(uint16_t& v);
		bool ReadUInt32(uint32_t& v);
		bool ReadInt32(int32_t& v);
		bool ReadUInt64(uint64_t& v);
		bool ReadSingle(float& v);
		bool ReadDouble(double& v);
		// At most 5 bytes.
		bool Read7BitEncodedInt(uint32_t& v);
		bool ReadString(std::string& text);
		bool ReadBytes(void* pData, size_t size);

		size_t GetRemaining() const { return m_Data.size() - m_Position; }
		bool IsAtEnd() const { return m_Position == m_Data.size(); }

	private:
		const std::vector<uint8_t>& m_Data;
		size_t m_Position;
	};

	// A plain UDP socket on 127.0.0.1 for raw datagrams.
	class CUdpSocket
	{
	public:
		CUdpSocket();
		// Sends from the given loopback address (such as 127.0.0.2).
		explicit CUdpSocket(const std::string& strSourceAddress);
		~CUdpSocket();
		CUdpSocket(const CUdpSocket&) = delete;
		CUdpSocket& operator=(const CUdpSocket&) = delete;

		bool IsOpen() const { return m_iSocket >= 0; }
		bool SendTo(uint16_t port, const std::vector<uint8_t>& data);
		// One datagram; false when none arrives in time.
		bool Receive(std::vector<uint8_t>& data, double timeoutSeconds = 2.0);

	private:
		int m_iSocket;
	};

	// Connections from the address that never send a packet of their own:
	// as many of `count` as could be made.
	std::vector<std::unique_ptr<CTestClient>> ConnectClients(uint16_t port, const std::string& from, size_t count);

	// A datagram with one ENet connection request (what a client's connect
	// sends first), for a forged handshake that is never completed: its
	// connect id, and the channels it asks for.
	std::vector<uint8_t> ConnectRequestDatagram(uint32_t connectId, uint32_t channels = 255);

	// Commands for CTestClient::SendProtocolCommands, appended to a datagram.
	// One fragment (number `number`, at its offset) of a reliable packet of
	// `total` bytes on the channel, said to be cut in pieces of `fragmentSize`
	// bytes, that starts at sequence number `start`; it carries one byte.
	void AppendFragmentCommand(std::vector<uint8_t>& datagram, uint8_t channel, uint16_t start, uint32_t number, uint32_t total,
		uint32_t fragmentSize);
	// A reliable packet of one byte with the sequence number.
	void AppendReliableCommand(std::vector<uint8_t>& datagram, uint8_t channel, uint16_t sequence);

	// The body of a connect request (packet 1) from a player of the name, with
	// the join password given (none by default), for the game (1, GTA III, by default).
	std::vector<uint8_t> ConnectBody(const std::string& name, const std::string& password = std::string(), uint8_t ucGame = 1);

	// Connects to 127.0.0.1:port and joins as a player of the name: the
	// connect request, its answer (2), the empty anticheat answer (149), the
	// join (3) and the server's game start (14). False at the first step that fails.
	bool JoinAsPlayer(CTestClient& client, uint16_t port, const std::string& name, const std::string& password = std::string());
}
