#pragma once
// A small blocking websocket client for tests: connects to 127.0.0.1, sends
// binary messages (masked, unless told otherwise) and reads whole messages with a time limit.
#include <cstdint>
#include <functional>
#include <string>

namespace TestSupport
{
	class CWebSocketClient
	{
	public:
		CWebSocketClient() : m_iSocket(-1), m_bMasked(true) {}
		~CWebSocketClient() { Close(); }
		CWebSocketClient(const CWebSocketClient&) = delete;
		CWebSocketClient& operator=(const CWebSocketClient&) = delete;

		// The local address the connection comes from (default: the kernel's
		// choice). Another loopback address, such as 127.0.0.2, makes the client a
		// second address to the server.
		void SetSourceAddress(const std::string& strAddress) { m_strSourceAddress = strAddress; }
		// Whether Send masks its frames (a client must; off, it acts as a
		// client that breaks the protocol).
		void SetMasked(bool bMasked) { m_bMasked = bMasked; }
		// Opens the connection and completes the handshake (sub-protocol
		// header only when one is given). False on any failure.
		bool Connect(uint16_t port, const std::string& strProtocol = std::string(), double timeoutSeconds = 5.0);
		// One message in a single frame (opcode 2 binary, 1 text).
		bool Send(const std::string& strPayload, uint8_t opcode = 2);
		// Raw bytes on the connection, for frames the helper does not make.
		bool SendRaw(const std::string& strBytes);
		// The next data message; false on timeout, close or error. Pings are answered.
		bool Receive(std::string& strPayload, double timeoutSeconds = 5.0);
		// True when the peer closed the connection within the time.
		bool WaitClosed(double timeoutSeconds = 5.0);
		void Close();
		// Called while waiting for bytes, for tests that service the server on
		// the same thread.
		void SetPump(std::function<void()> pump) { m_Pump = pump; }
		bool IsOpen() const { return m_iSocket >= 0; }

	private:
		bool ReadExact(void* pBuffer, size_t length, double timeoutSeconds);
		int m_iSocket;
		bool m_bMasked;
		std::string m_strSourceAddress;
		std::function<void()> m_Pump;
	};

	// Little-endian helpers for building and reading packets in tests.
	std::string LEB128(uint32_t value);
	std::string WireString(const std::string& strText);
	std::string U32(uint32_t value);
	// The remote console's framing of a client packet: 0x86, magic, id, body.
	std::string RConPacket(uint32_t id, const std::string& strBody);
}
