// How long a probe ("/sig") takes on the HTTP listener while one address
// holds hundreds of connections, beside the same probe on an idle listener in
// the same run, so the attack's cost reads as a ratio (the goal: answers
// within 100 ms whatever one address does).
//
// The listener runs on its own thread as the file server's does, with the
// file server's limits. The attacker (127.0.0.1) opens its connections before
// the clock starts and holds them; each iteration is one probe from
// 127.0.0.2: connect, request, read to the end.
//
//   Probe/0: nobody else connected.
//   Probe/1: 500 connections that sent half a request head.
//   Probe/2: 500 connections that asked for an 8 MiB body and never read.
//
// Echo: what the listener spends on websocket messages, by their size. One
// client sends 16000 bytes of payload and waits for all of it to come back.
//
//   Echo/0: as one message.
//   Echo/1: as 1600 messages of 10 bytes (what a flood of tiny commands costs).
//
// Head: what reading a request head of nearly 4 KiB costs when a peer sends
// it one byte at a time (each byte its own read).
//
//   Head/0: each read goes on from where the last one stopped, as the listener reads.
//   Head/1: each read starts over from the first byte (the baseline).
#include <benchmark/benchmark.h>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>
#include "Network/HttpListener.h"
#include "Network/HttpServer.h"
#include "TcpSockets.h"

using namespace Tavrin3D;
using namespace TestSupport;

namespace
{
	const int HELD = 500;
	const int WAIT_MS = 5000;

	class CProbeHandler : public IHttpHandler
	{
	public:
		CProbeHandler() : m_Body(8 * 1024 * 1024, 'b') {}
		void OnHttpRequest(CHttpConnection* pConnection, const tHttpRequest& request) override
		{
			if (request.HasToken("Upgrade", "websocket"))
				pConnection->AcceptWebSocket("echo");
			else if (request.m_strPath == "/big")
				pConnection->Respond(200, "application/octet-stream",
					Strong<Stream>::Adopt(new CMemoryStream(&m_Body[0], m_Body.size(), STREAM_ACCESS_READ)), m_Body.size());
			else
				CHttpServer::Answer(nullptr, pConnection, request);
		}
		void OnWebSocketMessage(CHttpConnection* pConnection, const uint8* pData, size_t length) override
		{
			pConnection->SendMessage(pData, length);
		}
		std::string m_Body;
	};

	// The listener on a thread of its own.
	class CServedListener
	{
	public:
		CServedListener() : m_Listener(&m_Handler, tHttpLimits()), m_bStop(false)
		{
			if (m_Listener.Listen("127.0.0.1", 0))
				m_Thread = std::thread([this] { while (!m_bStop) m_Listener.Service(500); });
		}
		~CServedListener()
		{
			m_bStop = true;
			m_Listener.Wake();
			if (m_Thread.joinable())
				m_Thread.join();
		}
		uint16_t GetPort() const { return m_Listener.GetPort(); }

	private:
		CProbeHandler m_Handler;
		CHttpListener m_Listener;
		std::atomic<bool> m_bStop;
		std::thread m_Thread;
	};

	// One probe to its end; false when it was not answered in time.
	bool Probe(uint16_t port)
	{
		int fd = ConnectTcp(port, "127.0.0.2");
		if (fd < 0)
			return false;
		bool bAnswered = SendAll(fd, "GET /sig HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
		std::string strData;
		while (bAnswered)
		{
			pollfd wait = { fd, POLLIN, 0 };
			if (poll(&wait, 1, WAIT_MS) != 1)
			{
				bAnswered = false;
				break;
			}
			char buffer[512];
			ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
			if (n <= 0)
				break;
			strData.append(buffer, (size_t)n);
		}
		close(fd);
		return bAnswered && strData.size() > 4 && strData.compare(strData.size() - 4, 4, "DADU") == 0;
	}

	void Probe(benchmark::State& state)
	{
		CServedListener listener;
		if (!listener.GetPort())
		{
			state.SkipWithError("the listener did not start");
			return;
		}
		std::vector<int> held;
		const std::string strHalf = "GET /sig HTTP/1.1\r\nHost: x\r\n";
		const std::string strDownload = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
		for (int i = 0; state.range(0) != 0 && i < HELD; i++)
		{
			int fd = ConnectTcp(listener.GetPort(), "127.0.0.1", 5.0, state.range(0) == 2 ? 4096 : 0);
			if (fd < 0)
				continue;
			const std::string& strBytes = state.range(0) == 1 ? strHalf : strDownload;
			send(fd, strBytes.data(), strBytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
			held.push_back(fd);
		}
		for (auto _ : state)
		{
			if (!Probe(listener.GetPort()))
			{
				state.SkipWithError("a probe was not answered");
				break;
			}
		}
		for (int fd : held)
			close(fd);
	}

	// Masked client frames of the payload sizes, one after another.
	std::string ClientFrames(size_t count, size_t size)
	{
		const char mask[4] = { 0x11, 0x22, 0x33, 0x44 };
		std::string strFrames;
		for (size_t i = 0; i < count; i++)
		{
			strFrames += '\x82';
			if (size < 126)
				strFrames += (char)(0x80 | size);
			else
			{
				strFrames += (char)(0x80 | 126);
				strFrames += (char)(size >> 8);
				strFrames += (char)size;
			}
			strFrames.append(mask, 4);
			for (size_t j = 0; j < size; j++)
				strFrames += (char)('m' ^ mask[j & 3]);
		}
		return strFrames;
	}

	// Reads until `length` bytes came, or the time is up.
	bool ReceiveBytes(int fd, size_t length)
	{
		char buffer[65536];
		size_t got = 0;
		while (got < length)
		{
			pollfd wait = { fd, POLLIN, 0 };
			if (poll(&wait, 1, WAIT_MS) != 1)
				return false;
			ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
			if (n <= 0)
				return false;
			got += (size_t)n;
		}
		return true;
	}

	void Echo(benchmark::State& state)
	{
		const size_t PAYLOAD = 16000;
		size_t count = state.range(0) == 0 ? 1 : PAYLOAD / 10;
		size_t size = PAYLOAD / count;
		CServedListener listener;
		int fd = listener.GetPort() ? ConnectTcp(listener.GetPort(), "127.0.0.1") : -1;
		std::string strHandshake = "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
			"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
		// The answer to the handshake has no body: it ends with its blank line.
		std::string strAnswer;
		char c;
		if (fd >= 0 && SendAll(fd, strHandshake))
		{
			while (strAnswer.size() < 4 || strAnswer.compare(strAnswer.size() - 4, 4, "\r\n\r\n") != 0)
			{
				if (recv(fd, &c, 1, 0) != 1)
					break;
				strAnswer += c;
			}
		}
		if (strAnswer.compare(0, 12, "HTTP/1.1 101") != 0)
		{
			state.SkipWithError("the websocket did not open");
			if (fd >= 0)
				close(fd);
			return;
		}
		std::string strFrames = ClientFrames(count, size);
		// Each echo comes back unmasked: its header and the payload.
		size_t echoed = count * ((size < 126 ? 2 : 4) + size);
		for (auto _ : state)
		{
			if (!SendAll(fd, strFrames) || !ReceiveBytes(fd, echoed))
			{
				state.SkipWithError("the echoes did not come back");
				break;
			}
		}
		close(fd);
	}
}

BENCHMARK(Probe)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Echo)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

namespace
{
	void Head(benchmark::State& state)
	{
		std::string strHead = "GET /resources/x HTTP/1.1\r\n";
		for (int i = 0; strHead.size() < 4000; i++)
			strHead += "X-Field-" + std::to_string(i) + ": " + std::string(60, (char)('a' + i % 26)) + "\r\n";
		strHead += "\r\n";
		bool bResume = state.range(0) == 0;
		for (auto _ : state)
		{
			CHttpHeadReader reader(8192);
			tHttpRequest request;
			size_t consumed = 0;
			eHttpParse result = HTTP_PARSE_INCOMPLETE;
			for (size_t length = 1; length <= strHead.size() && result == HTTP_PARSE_INCOMPLETE; length++)
			{
				if (bResume)
					result = reader.Read(strHead.data(), length, consumed);
				else
					result = ParseHttpRequest(strHead.data(), length, 8192, request, consumed);
			}
			if (result != HTTP_PARSE_DONE)
			{
				state.SkipWithError("the head was not read");
				break;
			}
			benchmark::DoNotOptimize(consumed);
		}
	}
}

BENCHMARK(Head)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
