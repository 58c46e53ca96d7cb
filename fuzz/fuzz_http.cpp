// Feeds arbitrary bytes to the resource HTTP server as one connection's
// request stream: a listener on a loopback port as the server makes it, with
// the server's request router and file serving, over a published file held in
// memory. This thread services the listener, so the harness knows when the
// server has taken all it was sent and answered what it will: the connection
// then ends with a reset from this side (after the server ended it, or in its
// place), which leaves nothing behind in TIME_WAIT on either side. Hours of
// runs use no more local ports than one input does. The server must let go of
// every connection once it has been reset.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include "Engine/TavrinContext.h"
#include "Network/HttpListener.h"
#include "Network/HttpServer.h"
#include "Scripting/ClientFiles.h"
#include "FuzzSupport.h"
#include "MemoryFiles.h"

using namespace Tavrin3D;

namespace
{
	// A published file, as a resource's start publishes its client files.
	const char* const RESOURCE = "fuzzres";
	const char* const HASH = "5E884898DA28047151D0E56F8DC6292773603D0D6AABBDD62A11EF721D1542D8";
	const char* const CONTENT = "client file content\n";

	CHttpListener* g_pListener = nullptr;

	int Connect()
	{
		int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
		if (fd < 0)
			abort();
		sockaddr_in address = {};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		address.sin_port = htons(g_pListener->GetPort());
		if (connect(fd, (sockaddr*)&address, sizeof(address)) != 0 && errno != EINPROGRESS)
			abort();
		return fd;
	}

	// Closes with a reset: no TIME_WAIT here, and none on the server's side
	// for a connection it had begun to close.
	void Reset(int fd)
	{
		linger reset = { 1, 0 };
		setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
		close(fd);
	}
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	FuzzSupport::QuietStandardOutput();
	new Context();
	Context::Get()->InitialiseFileSystem();
	CMemoryFiles* pFiles = new CMemoryFiles();
	pFiles->Set(CPublishedFiles::GetFilePath(RESOURCE, HASH), CONTENT);
	Context::Get()->GetFileSystem()->Mount(pFiles);
	CPublishedFiles* pPublished = new CPublishedFiles();
	pPublished->Add(RESOURCE, HASH);
	// Started, so that it serves its files; its own port stays idle.
	CHttpServer* pServer = new CHttpServer(Context::Get(), pPublished);
	if (!pServer->StartServer("127.0.0.1", 0))
		abort();
	g_pListener = new CHttpListener(pServer, tHttpLimits());
	if (!g_pListener->Listen("127.0.0.1", 0))
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
	int fd = Connect();
	// Passes of the listener and of this side in turn, until neither has
	// anything left to do: all is sent, and two passes brought no answer.
	std::string strAnswer;
	size_t sent = 0;
	bool bEnded = false;
	int iIdlePasses = 0;
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	while (!bEnded && iIdlePasses < 2)
	{
		if (std::chrono::steady_clock::now() > deadline)
			__builtin_trap(); // the server kept working on one connection's few bytes
		g_pListener->Service(0);
		bool bProgress = false;
		if (sent < size)
		{
			ssize_t count = send(fd, pData + sent, size - sent, MSG_NOSIGNAL);
			if (count > 0)
			{
				sent += (size_t)count;
				bProgress = true;
			}
			else if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)
				bEnded = true;
		}
		for (;;)
		{
			char buffer[4096];
			ssize_t count = recv(fd, buffer, sizeof(buffer), 0);
			if (count > 0)
			{
				strAnswer.append(buffer, (size_t)count);
				bProgress = true;
				continue;
			}
			if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN))
				bEnded = true;
			break;
		}
		// A connection not yet accepted, or bytes not all sent, is not idle.
		if (bProgress || sent < size || g_pListener->GetConnectionCount() == 0)
			iIdlePasses = 0;
		else
			iIdlePasses++;
	}
	Reset(fd);
	// The server lets the connection go once it sees the reset.
	while (g_pListener->GetConnectionCount() != 0)
	{
		if (std::chrono::steady_clock::now() > deadline)
			__builtin_trap();
		g_pListener->Service(0);
	}
	if (getenv("FUZZ_VERBOSE"))
		fprintf(stderr, "%zu bytes answered: %.*s\n", strAnswer.size(), (int)strAnswer.find('\r'), strAnswer.c_str());
	if (!strAnswer.empty() && strAnswer.compare(0, 9, "HTTP/1.1 ") != 0)
		__builtin_trap();
	return 0;
}
