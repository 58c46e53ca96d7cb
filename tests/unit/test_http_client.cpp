// Scripts' outgoing HTTP requests (httpGet) against a small HTTP server on
// 127.0.0.1 run by the test: GET and POST, redirects, errors, aborted
// transfers, the request table, resources that stop with requests pending and
// callbacks that fail or make new requests.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "Network/HttpClient.h"
#include "ServerScripts.h"
#include "TcpSockets.h"

using namespace Tavrin3D;
using namespace ServerTest;
using namespace TestSupport;

namespace
{
	// One request the test server received.
	struct tSeen
	{
		// The request line's first word, such as "GET" or "POST"; Serve takes everything before
		// the first space.
		std::string m_strMethod;
		// The request line's second word as sent, query string included, so "/echo?x" would not
		// match "/echo" and would be answered 404.
		std::string m_strPath;
		// Exactly the Content-Length bytes after the blank line, NULs kept, which is how the
		// binary POST body can be compared whole.
		std::string m_strBody;
		// The User-Agent header's value, or empty when the request has none.
		std::string m_strUserAgent;
	};

	// A tiny HTTP/1.0 server on 127.0.0.1, one thread per connection.
	//   /hello          200 "hello world"
	//   /echo           200 "<method> <body>"
	//   /missing        404 "nope"
	//   /redirect       302 to /hello
	//   /redirect-file  302 to file:///etc/hostname
	//   /big            200 with BIG_SIZE bytes
	//   /slow           headers, then nothing until the server stops
	class CTestHttpServer
	{
	public:
		// The tests expect the client to hand this body to the data callback in more than one
		// chunk.
		enum { BIG_SIZE = 300000 };

		CTestHttpServer()
		{
			// m_usPort starts at 0 and nothing else writes it, so ListenTcp must fill it; the
			// fixture's SetUp asserts it is nonzero. On a failed listen no accept thread starts
			// and the port stays 0.
			m_iListen = ListenTcp(m_usPort, "127.0.0.1", 64);
			if (m_iListen < 0)
				return;
			m_AcceptThread = std::thread([this] { AcceptLoop(); });
		}

		~CTestHttpServer()
		{
			// Set first so every loop polling with a 20 ms timeout (accepting, reading, and the
			// /slow hold) sees it and returns; without it the joins below would wait forever on
			// /slow connections.
			m_bStop = true;
			// The accept thread is joined before m_Connections is walked, because AcceptLoop
			// appends to that vector without a lock and it must stop changing first.
			if (m_AcceptThread.joinable())
				m_AcceptThread.join();
			for (std::thread& thread : m_Connections)
				thread.join();
			if (m_iListen >= 0)
				close(m_iListen);
		}

		std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_usPort) + path; }
		uint16_t GetPort() const { return m_usPort; }

		// Returns a copy taken under the lock, since connection threads append to m_Seen
		// concurrently.
		std::vector<tSeen> Seen()
		{
			std::lock_guard<std::mutex> lock(m_Mutex);
			return m_Seen;
		}

	private:
		void AcceptLoop()
		{
			while (!m_bStop)
			{
				pollfd descriptor = { m_iListen, POLLIN, 0 };
				// The 20 ms timeout bounds how long a stop request waits; a timeout or error
				// simply loops back to check m_bStop.
				if (poll(&descriptor, 1, 20) <= 0)
					continue;
				int iSocket = accept(m_iListen, nullptr, nullptr);
				if (iSocket >= 0)
					m_Connections.emplace_back([this, iSocket] { Serve(iSocket); });
			}
		}

		// Reads until the headers and the announced body arrived (bounded).
		bool ReadRequest(int iSocket, std::string& strHead, std::string& strBody)
		{
			std::string data;
			char buffer[4096];
			size_t headEnd = std::string::npos;
			size_t contentLength = 0;
			// The 1,000,000-byte cap and the stop flag bound a peer that never finishes its
			// request.
			while (!m_bStop && data.size() < 1000000)
			{
				// Complete once the head, its 4-byte blank line and the body are in: a head ending
				// at offset 100 with Content-Length 10 needs 114 bytes.
				if (headEnd != std::string::npos && data.size() >= headEnd + 4 + contentLength)
					break;
				pollfd descriptor = { iSocket, POLLIN, 0 };
				if (poll(&descriptor, 1, 20) <= 0)
					continue;
				ssize_t got = recv(iSocket, buffer, sizeof(buffer), 0);
				// Peer closed or failed before the request was complete: nothing is recorded and
				// Serve just closes the socket.
				if (got <= 0)
					return false;
				data.append(buffer, (size_t)got);
				// The head is searched for only until found; the assignment inside the condition
				// keeps its offset for the body.
				if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos)
				{
					std::string head = data.substr(0, headEnd);
					// Two common spellings are tried; if both appear, the lowercase one, read
					// last, wins. Any other spelling leaves the length at 0.
					for (const char* szName : { "Content-Length: ", "content-length: " })
					{
						size_t at = head.find(szName);
						if (at != std::string::npos)
							contentLength = std::stoul(head.substr(at + strlen(szName)));
					}
				}
			}
			// Reached when the stop flag or the size cap ended the loop before a head arrived.
			if (headEnd == std::string::npos)
				return false;
			strHead = data.substr(0, headEnd);
			// substr caps at what arrived, and bytes after the announced body are dropped, so one
			// request is served per connection.
			strBody = data.substr(headEnd + 4, contentLength);
			return true;
		}

		static std::string Header(const std::string& head, const std::string& name)
		{
			// The leading CRLF keeps the request line from matching and makes the name start a
			// line.
			size_t at = head.find("\r\n" + name + ": ");
			if (at == std::string::npos)
				return "";
			// Skips CRLF, the name and ": ": for "\r\nUser-Agent: X\r\n" this lands on X. When the
			// header is the head's last line there is no CRLF after it; find returns npos and
			// substr then takes the rest.
			at += name.size() + 4;
			return head.substr(at, head.find("\r\n", at) - at);
		}

		void Serve(int iSocket)
		{
			std::string head, body;
			if (ReadRequest(iSocket, head, body))
			{
				tSeen seen;
				seen.m_strMethod = head.substr(0, head.find(' '));
				size_t pathStart = head.find(' ') + 1;
				seen.m_strPath = head.substr(pathStart, head.find(' ', pathStart) - pathStart);
				seen.m_strBody = body;
				// Recorded before any reply is sent, so a test that saw the response also finds
				// the request in Seen().
				seen.m_strUserAgent = Header(head, "User-Agent");
				{
					std::lock_guard<std::mutex> lock(m_Mutex);
					m_Seen.push_back(seen);
				}
				const std::string& path = seen.m_strPath;
				// Content-Length comes from the content itself; each extra header must bring its
				// own CRLF, because the blank line follows it directly.
				auto reply = [&](const std::string& status, const std::string& extra, const std::string& content)
				{
					SendAll(iSocket, "HTTP/1.0 " + status + "\r\nContent-Length: " + std::to_string(content.size()) +
						"\r\nConnection: close\r\n" + extra + "\r\n" + content);
				};
				if (path == "/hello")
					reply("200 OK", "", "hello world");
				else if (path == "/echo")
					reply("200 OK", "", seen.m_strMethod + " " + body);
				else if (path == "/redirect")
					reply("302 Found", "Location: /hello\r\n", "moved");
				else if (path == "/redirect-file")
					reply("302 Found", "Location: file:///etc/hostname\r\n", "moved");
				else if (path == "/big")
					reply("200 OK", "", std::string(BIG_SIZE, 'x'));
				else if (path == "/slow")
				{
					// Announces 100 bytes but sends only the 7 of "partial" and then holds the
					// connection, so the client's transfer stays pending until the server stops.
					SendAll(iSocket, "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\npartial");
					while (!m_bStop)
						std::this_thread::sleep_for(std::chrono::milliseconds(10));
				}
				else
					reply("404 Not Found", "", "nope");
			}
			// Every connection is closed after its one answer, matching the Connection: close
			// header.
			close(iSocket);
		}

		int m_iListen = -1;
		uint16_t m_usPort = 0;
		// Atomic because the accept thread and every connection thread read it while the
		// destructor writes it.
		std::atomic<bool> m_bStop{ false };
		std::thread m_AcceptThread;
		std::vector<std::thread> m_Connections;
		// Guards m_Seen only; m_Connections is touched by the accept thread and, after it is
		// joined, the destructor.
		std::mutex m_Mutex;
		std::vector<tSeen> m_Seen;
	};

	// A request that never starts a transfer: it only fills a slot.
	class CIdleRequest : public CHTTPRequest
	{
	public:
		using CHTTPRequest::CHTTPRequest;
		// Claims every byte, so nothing a transfer delivered would count as a write failure.
		size_t Write(void*, size_t length) override { return length; }
		void OnCompleted(CURLcode, long) override {}
	};

	class HttpClientTest : public CServerScriptTest
	{
	protected:
		void SetUp() override
		{
			CServerScriptTest::SetUp();
			ASSERT_NE(0, m_Http.GetPort());
			// Every request made in these tests should carry this agent; EmptyBodyGetsAndBodyPosts
			// checks it on the server's side.
			m_pContext->AddUserAgent("TavrinTest/1.0");
		}

		CHTTPMgr* Manager() { return m_pServer->GetHTTPMgr(); }

		// Pumps the requests (and the resource manager's queued work) until the
		// condition holds or 10 seconds passed.
		bool PumpUntil(const std::function<bool()>& done)
		{
			auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
			while (std::chrono::steady_clock::now() < deadline)
			{
				// Process runs before the check, so even a condition that already holds gets one
				// pass; a false return means ten seconds went by.
				Manager()->Process();
				if (done())
					return true;
				std::this_thread::sleep_for(std::chrono::milliseconds(2));
			}
			return false;
		}
		bool PumpUntilIdle()
		{
			// Idle means the manager's table is empty: every request finished or was dropped.
			return PumpUntil([this] { return Manager()->GetCount() == 0; });
		}

		// A resource with a helper that fetches a URL and records the joined body
		// and the completion as "done <result> <status> <body>".
		CResource* StartFetcher(const std::string& name = "fetcher", const std::string& onData = "")
		{
			// fetch records httpGet's return as "made", joins the chunks and, on completion,
			// records result, status and body with NUL bytes shown as "<nul>". The extra
			// parentheses keep only gsub's string, not its count; onData is Lua pasted after the
			// join in the data callback.
			return StartResource(name,
				"function fetch(url, body)\n"
				"  local got = ''\n"
				"  record('made', httpGet(url, body or '', function(chunk) got = got .. chunk " + onData + " end,\n"
				"    function(result, status) record('done', result, status, (got:gsub('\\0', '<nul>'))) end))\n"
				"end\n");
		}

		CTestHttpServer m_Http;
	};
}

TEST_F(HttpClientTest, EmptyBodyGetsAndBodyPosts)
{
	CResource* pResource = StartFetcher();
	ASSERT_NE(nullptr, pResource) << Logged();
	// With no body fetch passes '', and the echo shows a GET; the trailing space in "done 0 200
	// GET " is the empty body.
	ASSERT_TRUE(Run(pResource, "fetch('" + m_Http.URL("/echo") + "')"));
	ASSERT_TRUE(PumpUntilIdle());
	// The doubled backslash reaches Lua as the escape \0, so the body sent holds a real NUL byte
	// and goes as a POST.
	ASSERT_TRUE(Run(pResource, "fetch('" + m_Http.URL("/echo") + "', 'a=1&b=\\0two')"));
	ASSERT_TRUE(PumpUntilIdle());

	std::vector<std::string> recorded = Take();
	// The length of 10 is given because the literal's NUL would otherwise end the string after 5
	// characters.
	std::string binaryBody("a=1&b=\0two", 10);
	std::vector<std::string> expected = { "made true", "done 0 200 GET ", "made true", "done 0 200 POST a=1&b=<nul>two" };
	EXPECT_EQ(expected, recorded);
	std::vector<tSeen> seen = m_Http.Seen();
	ASSERT_EQ(2u, seen.size());
	EXPECT_EQ("GET", seen[0].m_strMethod);
	EXPECT_EQ("POST", seen[1].m_strMethod);
	EXPECT_EQ(binaryBody, seen[1].m_strBody);
	EXPECT_EQ("TavrinTest/1.0", seen[0].m_strUserAgent);
}

TEST_F(HttpClientTest, StatusesRedirectsAndTransferErrors)
{
	CResource* pResource = StartFetcher();
	ASSERT_NE(nullptr, pResource) << Logged();
	// A port on 127.0.0.1 nobody listens on.
	int iProbe = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in address = {};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t length = sizeof(address);
	// Binding to port 0 makes the system pick a free loopback port; getsockname reads it and the
	// socket is closed without listening, so a connection there is refused.
	ASSERT_EQ(0, bind(iProbe, (sockaddr*)&address, sizeof(address)));
	getsockname(iProbe, (sockaddr*)&address, &length);
	std::string closedURL = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
	close(iProbe);

	struct tCase
	{
		std::string m_strURL;
		std::string m_strDone;
	} cases[] = {
		{ m_Http.URL("/missing"), "done 0 404 nope" },
		// The redirect's own body never reaches the data callback.
		{ m_Http.URL("/redirect"), "done 0 200 hello world" },
		{ closedURL, "done 7 0 " },
		// Only HTTP and HTTPS: no local files, not even through a redirect.
		{ "file:///etc/hostname", "done 1 0 " },
		{ m_Http.URL("/redirect-file"), "done 1 302 " },
	};
	for (const tCase& test : cases)
	{
		ASSERT_TRUE(Run(pResource, "fetch('" + test.m_strURL + "')"));
		ASSERT_TRUE(PumpUntilIdle()) << test.m_strURL;
		std::vector<std::string> expected = { "made true", test.m_strDone };
		// Take empties the record list, so each case sees only its own two entries.
		EXPECT_EQ(expected, Take()) << test.m_strURL;
	}
}

TEST_F(HttpClientTest, LargeBodyArrivesInChunks)
{
	CResource* pResource = StartResource("big",
		"chunks = 0 size = 0\n"
		"httpGet('" + m_Http.URL("/big") + "', '', function(chunk) chunks = chunks + 1 size = size + #chunk end,\n"
		"  function(result, status) record(result, status, size, chunks > 1) end)\n");
	ASSERT_NE(nullptr, pResource) << Logged();
	ASSERT_TRUE(PumpUntilIdle());
	// The size must equal BIG_SIZE exactly, and "true" shows more than one chunk came.
	std::vector<std::string> expected = { "0 200 " + std::to_string((int)CTestHttpServer::BIG_SIZE) + " true" };
	EXPECT_EQ(expected, Take());
}

TEST_F(HttpClientTest, DataCallbackCountsOtherThanTheChunkAbort)
{
	CResource* pResource = StartResource("abort",
		"function fetch(url, answer)\n"
		"  httpGet(url, '', function(chunk) record('chunk', #chunk) return answer(chunk) end,\n"
		"    function(result, status) record('done', result, status) end)\n"
		"end\n");
	ASSERT_NE(nullptr, pResource) << Logged();
	struct tCase
	{
		const char* m_szAnswer;
		std::vector<std::string> m_Expected;
	} cases[] = {
		{ "function(chunk) return #chunk end", { "chunk 11", "done 0 200" } },
		{ "function(chunk) return 'not a number' end", { "chunk 11", "done 0 200" } },
		{ "function(chunk) return 0 end", { "chunk 11", "done 23 200" } },
		{ "function(chunk) return -1 end", { "chunk 11", "done 23 200" } },
		// libcurl's pause code would hold the transfer (and its slot) forever.
		{ "function(chunk) return 0x10000001 end", { "chunk 11", "done 23 200" } },
	};
	for (const tCase& test : cases)
	{
		ASSERT_TRUE(Run(pResource, "fetch('" + m_Http.URL("/hello") + "', " + test.m_szAnswer + ")"));
		ASSERT_TRUE(PumpUntilIdle()) << test.m_szAnswer;
		EXPECT_EQ(test.m_Expected, Take()) << test.m_szAnswer;
	}
}

TEST_F(HttpClientTest, ScriptErrorsInCallbacksLeaveThePumpRunning)
{
	CResource* pResource = StartResource("faulty",
		"httpGet('" + m_Http.URL("/hello") + "', '', function(chunk) error('data boom') end,\n"
		"  function(result, status) record('first', result, status) error('done boom') end)\n"
		"httpGet('" + m_Http.URL("/echo") + "', '', function(chunk) record('chunk', chunk) end,\n"
		"  function(result, status) record('second', result, status) end)\n");
	ASSERT_NE(nullptr, pResource) << Logged();
	ASSERT_TRUE(PumpUntilIdle());
	std::vector<std::string> recorded = Take();
	// The two transfers run together and may finish in either order, so the records are sorted;
	// "chunk GET " sorts before "first".
	std::sort(recorded.begin(), recorded.end());
	std::vector<std::string> expected = { "chunk GET ", "first 0 200", "second 0 200" };
	EXPECT_EQ(expected, recorded);
	// Both callback errors are logged, and the completion of the request whose data callback
	// failed still runs.
	EXPECT_NE(std::string::npos, Logged().find("data boom"));
	EXPECT_NE(std::string::npos, Logged().find("done boom"));
}

TEST_F(HttpClientTest, CallbacksMayMakeNewRequests)
{
	// From inside the data callback libcurl is still running the transfers.
	CResource* pResource = StartResource("chain",
		"local hello, echo = '" + m_Http.URL("/hello") + "', '" + m_Http.URL("/echo") + "'\n"
		"httpGet(hello, '', function(chunk)\n"
		"    record('inner made', httpGet(echo, 'from data', function(c) record('inner data', c) end,\n"
		"      function(r, s) record('inner done', r, s) end))\n"
		"  end,\n"
		"  function(result, status)\n"
		"    record('outer done', result, status)\n"
		"    httpGet(echo, 'from done', function(c) record('last data', c) end, function(r, s) record('last done', r, s) end)\n"
		"  end)\n");
	ASSERT_NE(nullptr, pResource) << Logged();
	// Six records are awaited first: inner made, inner data and inner done, outer done, last data
	// and last done. The request made from the completion callback records no "made".
	ASSERT_TRUE(PumpUntil([this] { return m_Recorded.size() >= 6; }));
	ASSERT_TRUE(PumpUntilIdle());
	std::vector<std::string> recorded = Take();
	std::sort(recorded.begin(), recorded.end());
	std::vector<std::string> expected = { "inner data POST from data", "inner done 0 200", "inner made true",
		"last data POST from done", "last done 0 200", "outer done 0 200" };
	EXPECT_EQ(expected, recorded);
}

TEST_F(HttpClientTest, RequestsOfAStoppedResourceAreDroppedWithoutCallbacks)
{
	CResource* pResource = StartFetcher();
	ASSERT_NE(nullptr, pResource) << Logged();
	ASSERT_TRUE(Run(pResource, "fetch('" + m_Http.URL("/hello") + "') fetch('" + m_Http.URL("/slow") + "')"));
	// Both requests are in the table as soon as httpGet returns, before any pass has run.
	EXPECT_EQ(2u, Manager()->GetCount());
	ASSERT_TRUE(pResource->Stop(false));
	// A single pass after the stop empties the table, and neither request's completion callback
	// runs.
	Manager()->Process();
	EXPECT_EQ(0u, Manager()->GetCount());

	// The same with a restart in between: the new start never sees the old
	// start's callbacks.
	ASSERT_TRUE(pResource->Start());
	ASSERT_TRUE(Run(pResource, "fetch('" + m_Http.URL("/slow") + "')"));
	// Waits until the server has received the slow request, so its transfer is live when the
	// restart comes.
	ASSERT_TRUE(PumpUntil([this] { return m_Http.Seen().size() >= 1 && Manager()->GetCount() == 1; }));
	ASSERT_TRUE(pResource->Restart());
	ASSERT_TRUE(Run(pResource, "fetch('" + m_Http.URL("/hello") + "')"));
	ASSERT_TRUE(PumpUntilIdle());
	// Four "made" come from the three fetches before the restart and one after; only the last
	// /hello completes, and the old slow request gets no callback.
	std::vector<std::string> expected = { "made true", "made true", "made true", "made true", "done 0 200 hello world" };
	EXPECT_EQ(expected, Take());
}

TEST_F(HttpClientTest, DataOfAResourceStoppedDuringTheTransferAbortsIt)
{
	CResource* pResource = StartResource("stopper",
		"httpGet('" + m_Http.URL("/slow") + "', '', function(chunk) record('chunk') end, function(r, s) record('done', r, s) end)\n");
	ASSERT_NE(nullptr, pResource) << Logged();
	// The first record is the "chunk" for the seven bytes /slow sends before it holds.
	ASSERT_TRUE(PumpUntil([this] { return !m_Recorded.empty(); }));
	// Another resource's callback stops this one while its body still arrives.
	CResource* pOther = StartResource("other",
		"httpGet('" + m_Http.URL("/hello") + "', '', function(chunk) findResourceByName('stopper'):stop() end,\n"
		"  function(r, s) record('other done', r, s) end)\n");
	ASSERT_NE(nullptr, pOther) << Logged();
	ASSERT_TRUE(PumpUntilIdle());
	std::vector<std::string> recorded = Take();
	EXPECT_EQ(std::count(recorded.begin(), recorded.end(), "other done 0 200"), 1);
	EXPECT_EQ(std::count(recorded.begin(), recorded.end(), "chunk"), 1);
	// No "done" record: the stopped resource's transfer ended without its completion callback.
	EXPECT_EQ(recorded.end(), std::find_if(recorded.begin(), recorded.end(),
		[](const std::string& text) { return text.compare(0, 5, "done ") == 0; }));
	EXPECT_EQ(0u, Manager()->GetCount());
	EXPECT_FALSE(pResource->IsStarted());
}

TEST_F(HttpClientTest, TableOf1024AndTheMultiHandle)
{
	CResource* pResource = StartFetcher();
	ASSERT_NE(nullptr, pResource) << Logged();
	// The multi handle is made with the first request, not beforehand.
	EXPECT_EQ(nullptr, Manager()->GetMultiHandle());
	ASSERT_TRUE(Run(pResource, "fetch('" + m_Http.URL("/hello") + "')"));
	EXPECT_NE(nullptr, Manager()->GetMultiHandle());
	ASSERT_TRUE(PumpUntilIdle());
	// Released at the pass after the last request finished, made again by the next.
	EXPECT_NE(nullptr, Manager()->GetMultiHandle());
	Manager()->Process();
	EXPECT_EQ(nullptr, Manager()->GetMultiHandle());
	Take();

	// An address with a NUL in it is no request at all.
	ASSERT_TRUE(Run(pResource, "record(httpGet('" + m_Http.URL("/hello") + "\\0x', '', print, print))"));
	EXPECT_EQ(std::vector<std::string>{ "false" }, Take());
	EXPECT_EQ(0u, Manager()->GetCount());

	// The table is empty here, so CAPACITY - 1 idle requests fill slots 0 to CAPACITY - 2 in
	// order, and each slot index equals i.
	for (size_t i = 0; i < CHTTPMgr::CAPACITY - 1; i++)
	{
		CIdleRequest* pRequest = new CIdleRequest(Manager());
		ASSERT_TRUE(Manager()->AddRequest(pRequest));
		EXPECT_EQ((int32)i, pRequest->GetSlot());
	}
	// The slow fetch takes the one slot left; the /hello fetch finds the table full and is
	// refused.
	ASSERT_TRUE(Run(pResource, "fetch('" + m_Http.URL("/slow") + "') fetch('" + m_Http.URL("/hello") + "')"));
	std::vector<std::string> expected = { "made true", "made false" };
	EXPECT_EQ(expected, Take());
	EXPECT_EQ((size_t)CHTTPMgr::CAPACITY, Manager()->GetCount());
	EXPECT_NE(nullptr, Manager()->GetMultiHandle());

	// Arguments are checked.
	ASSERT_TRUE(Run(pResource, "record(pcall(httpGet, '" + m_Http.URL("/hello") + "', '', 1, print))"));
	std::vector<std::string> recorded = Take();
	ASSERT_EQ(1u, recorded.size());
	EXPECT_EQ(0u, recorded[0].find("false ")) << recorded[0];
	// The server's teardown deletes every pending request, the running
	// transfer included, without callbacks (the sanitizer sees any leak).
}

TEST_F(HttpClientTest, AResourceWaitingOnSlowServersLeavesTheOthersTheirRequests)
{
	CResource* pGreedy = StartFetcher("greedy");
	CResource* pOther = StartFetcher("other");
	ASSERT_NE(nullptr, pGreedy) << Logged();
	ASSERT_NE(nullptr, pOther) << Logged();
	// PER_OWNER + 10 slow fetches: exactly PER_OWNER are accepted and the last 10 are refused,
	// checked next.
	ASSERT_TRUE(Run(pGreedy, "for i = 1, " + std::to_string(CHTTPMgr::PER_OWNER + 10) + " do fetch('" + m_Http.URL("/slow") + "') end"));
	std::vector<std::string> recorded = Take();
	EXPECT_EQ((size_t)CHTTPMgr::PER_OWNER, (size_t)std::count(recorded.begin(), recorded.end(), "made true"));
	EXPECT_EQ(10, std::count(recorded.begin(), recorded.end(), "made false"));
	EXPECT_EQ((size_t)CHTTPMgr::PER_OWNER, Manager()->GetCountOf(pGreedy));

	// The other resource's request is still accepted while the greedy one holds its whole share of
	// slow requests.
	ASSERT_TRUE(Run(pOther, "fetch('" + m_Http.URL("/hello") + "')"));
	EXPECT_EQ(std::vector<std::string>{ "made true" }, Take());
	ASSERT_TRUE(PumpUntil([&] { return Manager()->GetCountOf(pOther) == 0; }));
	recorded = Take();
	EXPECT_NE(recorded.end(), std::find(recorded.begin(), recorded.end(), "done 0 200 hello world")) << ::testing::PrintToString(recorded);

	// The stop gives the share back.
	EXPECT_TRUE(pGreedy->Stop(false));
	// One pass after the stop drops all of greedy's pending requests.
	Manager()->Process();
	EXPECT_EQ(0u, Manager()->GetCountOf(pGreedy));
}

TEST_F(HttpClientTest, ShutdownWithTransfersInFlight)
{
	CResource* pResource = StartFetcher();
	ASSERT_NE(nullptr, pResource) << Logged();
	ASSERT_TRUE(Run(pResource, "for i = 1, 9 do fetch('" + m_Http.URL("/slow") + "') end"));
	// Waits until the server has seen all nine, so every transfer is in flight when the server
	// goes.
	ASSERT_TRUE(PumpUntil([this] { return m_Http.Seen().size() >= 9; }));
	EXPECT_EQ(9u, Manager()->GetCount());
	delete m_pServer;
	m_pServer = nullptr;
	std::vector<std::string> expected(9, "made true");
	// Only the nine "made" records: deleting the server with transfers in flight ran no completion
	// callbacks.
	EXPECT_EQ(expected, Take());
}
