// Feeds arbitrary bytes to the resource HTTP server as one connection's
// request stream: the real listener on a loopback port with its "HttpMgr"
// thread, the request router and the file serving, over a published file
// held in memory. The bytes are sent, the sending side shut, and everything
// answered read until the server ends the connection, which it must do.
#include <chrono>
#include <cstring>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include "Engine/TavrinContext.h"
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

	uint16_t g_usPort = 0;

	// A port free on loopback at the time of asking.
	uint16_t FreePort()
	{
		int fd = socket(AF_INET, SOCK_STREAM, 0);
		if (fd < 0)
			return 0;
		sockaddr_in address = {};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t length = sizeof(address);
		uint16_t port = 0;
		if (bind(fd, (sockaddr*)&address, sizeof(address)) == 0 && getsockname(fd, (sockaddr*)&address, &length) == 0)
			port = ntohs(address.sin_port);
		close(fd);
		return port;
	}

	int Connect()
	{
		int fd = socket(AF_INET, SOCK_STREAM, 0);
		if (fd < 0)
			abort();
		sockaddr_in address = {};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		address.sin_port = htons(g_usPort);
		if (connect(fd, (sockaddr*)&address, sizeof(address)) != 0)
			abort();
		return fd;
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
	CHttpServer* pServer = new CHttpServer(Context::Get(), pPublished);
	// The port is free when asked for; another process may take it before
	// the server binds, so a few are tried.
	for (int attempt = 0; attempt < 20 && !pServer->IsStarted(); attempt++)
	{
		g_usPort = FreePort();
		if (g_usPort)
			pServer->StartServer("127.0.0.1", g_usPort);
	}
	if (!pServer->IsStarted())
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
	int fd = Connect();
	// What the server answers before all is sent is read as it comes, so that
	// neither side waits on a full buffer.
	std::string strAnswer;
	size_t sent = 0;
	bool bShut = false, bEnded = false;
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	while (!bEnded)
	{
		if (std::chrono::steady_clock::now() > deadline)
			__builtin_trap(); // the server kept a connection that had said all it would
		if (sent == size && !bShut)
		{
			shutdown(fd, SHUT_WR);
			bShut = true;
		}
		pollfd entry = { fd, (short)(POLLIN | (bShut ? 0 : POLLOUT)), 0 };
		if (poll(&entry, 1, 100) <= 0)
			continue;
		if (entry.revents & (POLLIN | POLLHUP | POLLERR))
		{
			char buffer[4096];
			ssize_t count = recv(fd, buffer, sizeof(buffer), 0);
			if (count > 0)
				strAnswer.append(buffer, (size_t)count);
			else
				bEnded = true;
		}
		else if (entry.revents & POLLOUT)
		{
			ssize_t count = send(fd, pData + sent, size - sent, MSG_NOSIGNAL);
			if (count > 0)
				sent += (size_t)count;
			else
				bEnded = true;
		}
	}
	close(fd);
	if (getenv("FUZZ_VERBOSE"))
		fprintf(stderr, "%zu bytes answered: %.*s\n", strAnswer.size(), (int)strAnswer.find('\r'), strAnswer.c_str());
	if (!strAnswer.empty() && strAnswer.compare(0, 9, "HTTP/1.1 ") != 0)
		__builtin_trap();
	return 0;
}
