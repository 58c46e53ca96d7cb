/*
 * Implements the blocking websocket test client and the little-endian packet builders. Connect
 * opens a TCP connection, sends a fixed upgrade request and accepts only a 101 status. Send frames
 * one message and Receive joins fragments into one message; both go through SendRaw and ReadExact.
 * ReadExact is the only read path: it waits until a deadline, calls the optional pump between
 * polls, and closes the socket when the peer ends the stream or fails, which is how WaitClosed and
 * IsOpen see the connection gone.
 */
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include "TcpSockets.h"
#include "WebSocketClient.h"

namespace TestSupport
{
	namespace
	{
		double Now()
		{
			return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
		}
	}

	// Seven bits per byte, lowest group first, with the high bit set while more follow: 300 gives
	// 0xAC 0x02. Zero still gives one zero byte, since the loop body runs once.
	std::string LEB128(uint32_t value)
	{
		std::string out;
		do
		{
			uint8_t byte = value & 0x7F;
			value >>= 7;
			if (value)
				byte |= 0x80;
			out += (char)byte;
		} while (value);
		return out;
	}

	std::string WireString(const std::string& strText)
	{
		return LEB128((uint32_t)strText.size()) + strText;
	}

	// Lowest byte first: 0x01020304 becomes 04 03 02 01.
	std::string U32(uint32_t value)
	{
		std::string out(4, '\0');
		for (int i = 0; i < 4; i++)
			out[i] = (char)((value >> (8 * i)) & 0xFF);
		return out;
	}

	std::string RConPacket(uint32_t id, const std::string& strBody)
	{
		return std::string(1, (char)0x86) + U32(0x54523402) + U32(id) + strBody;
	}

	bool CWebSocketClient::Connect(uint16_t port, const std::string& strProtocol, double timeoutSeconds)
	{
		Close();
		m_iSocket = ConnectTcp(port, m_strSourceAddress, timeoutSeconds);
		if (m_iSocket < 0)
			return false;
		int iOne = 1;
		setsockopt(m_iSocket, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));
		std::string strRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
			"\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
			"Sec-WebSocket-Version: 13\r\n";
		if (!strProtocol.empty())
			strRequest += "Sec-WebSocket-Protocol: " + strProtocol + "\r\n";
		strRequest += "\r\n";
		if (!SendRaw(strRequest))
			return false;
		std::string strHeaders;
		double end = Now() + timeoutSeconds;
		// Reading one byte at a time stops exactly at the blank line, so frame bytes sent right
		// after the headers stay in the socket for Receive.
		while (strHeaders.find("\r\n\r\n") == std::string::npos)
		{
			char c;
			if (!ReadExact(&c, 1, end - Now()))
			{
				Close();
				return false;
			}
			strHeaders += c;
			if (strHeaders.size() > 8192)
				return false;
		}
		if (strHeaders.compare(0, 12, "HTTP/1.1 101") != 0)
		{
			Close();
			return false;
		}
		return true;
	}

	bool CWebSocketClient::SendRaw(const std::string& strBytes)
	{
		return m_iSocket >= 0 && SendAll(m_iSocket, strBytes);
	}

	bool CWebSocketClient::Send(const std::string& strPayload, uint8_t opcode)
	{
		std::string frame;
		frame += (char)(0x80 | opcode);
		size_t length = strPayload.size();
		const uint8_t maskBit = m_bMasked ? 0x80 : 0;
		// Lengths below 126 fit in the second byte. 126 adds a two-byte big-endian length (300
		// gives 0x01 0x2C), and 127 adds an eight-byte one.
		if (length < 126)
			frame += (char)(maskBit | length);
		else if (length < 65536)
		{
			frame += (char)(maskBit | 126);
			frame += (char)(length >> 8);
			frame += (char)(length & 0xFF);
		}
		else
		{
			frame += (char)(maskBit | 127);
			for (int i = 7; i >= 0; i--)
				frame += (char)((uint64_t)length >> (8 * i));
		}
		if (!m_bMasked)
			return SendRaw(frame + strPayload);
		// Payload byte i is XORed with mask[i % 4], the key written right after the length.
		const uint8_t mask[4] = { 0x12, 0x34, 0x56, 0x78 };
		frame.append((const char*)mask, 4);
		for (size_t i = 0; i < length; i++)
			frame += (char)(strPayload[i] ^ mask[i % 4]);
		return SendRaw(frame);
	}

	bool CWebSocketClient::ReadExact(void* pBuffer, size_t length, double timeoutSeconds)
	{
		uint8_t* p = static_cast<uint8_t*>(pBuffer);
		double end = Now() + timeoutSeconds;
		while (length > 0)
		{
			if (m_iSocket < 0)
				return false;
			double left = end - Now();
			if (left <= 0)
				return false;
			if (m_Pump)
				m_Pump();
			pollfd fd = { m_iSocket, POLLIN, 0 };
			// With a pump, the wait is cut into 5 ms slices so the pump keeps being called.
			// Without one, the wait covers the remaining time, plus 1 ms so rounding down never
			// gives a zero wait.
			int iWait = m_Pump ? 5 : (int)(left * 1000) + 1;
			if (poll(&fd, 1, iWait) <= 0)
				continue;
			// recv may return fewer bytes than asked for; the loop repeats until all of them have
			// arrived.
			ssize_t n = recv(m_iSocket, p, length, 0);
			if (n <= 0)
			{
				Close();
				return false;
			}
			p += n;
			length -= (size_t)n;
		}
		return true;
	}

	bool CWebSocketClient::Receive(std::string& strPayload, double timeoutSeconds)
	{
		double end = Now() + timeoutSeconds;
		std::string message;
		for (;;)
		{
			uint8_t header[2];
			if (!ReadExact(header, 2, end - Now()))
				return false;
			uint8_t opcode = header[0] & 0x0F;
			uint64_t length = header[1] & 0x7F;
			if (length == 126 || length == 127)
			{
				uint8_t extended[8];
				size_t size = length == 126 ? 2 : 8;
				if (!ReadExact(extended, size, end - Now()))
					return false;
				length = 0;
				for (size_t i = 0; i < size; i++)
					length = (length << 8) | extended[i];
			}
			// Lengths over 16 MiB are refused before the buffer is allocated.
			if (length > (1u << 24))
				return false;
			std::string payload((size_t)length, '\0');
			if (length && !ReadExact(&payload[0], (size_t)length, end - Now()))
				return false;
			// A close frame ends the connection. A ping gets a pong with the same payload, and a
			// pong is skipped; other frames add to the message until one has the final bit set.
			if (opcode == 8)
			{
				Close();
				return false;
			}
			if (opcode == 9)
			{
				Send(payload, 10);
				continue;
			}
			if (opcode == 10)
				continue;
			message += payload;
			if (header[0] & 0x80)
			{
				strPayload = message;
				return true;
			}
		}
	}

	bool CWebSocketClient::WaitClosed(double timeoutSeconds)
	{
		double end = Now() + timeoutSeconds;
		std::string payload;
		// Received messages are thrown away; only the socket closing within the time counts.
		while (m_iSocket >= 0 && Now() < end)
			Receive(payload, end - Now());
		return m_iSocket < 0;
	}

	void CWebSocketClient::Close()
	{
		if (m_iSocket >= 0)
			close(m_iSocket);
		m_iSocket = -1;
	}
}
