// Client files: the file entries of meta.xml, their hash, size and CRC-32,
// their publication under /htdocs, the client description of a resource, and
// the HTTP server that hands the published copies to the clients.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinFileSystem.h"
#include "Engine/TavrinHash.h"
#include "Network/HttpServer.h"
#include "Scripting/ClientFiles.h"
#include "Scripting/Resource.h"
#include "Scripting/ResourceMgr.h"
#include "TcpSockets.h"
#include "TestSupport.h"
#include "Waits.h"

using namespace Tavrin3D;
namespace fs = std::filesystem;

namespace
{
	// Raw bytes of a client description, compared whole with what WriteClientInfo writes.
	typedef std::vector<uint8_t> tBytes;

	// SHA-256 of "images/logo.png".
	const char* const LOGO_HASH = "706FF17A872243DC0AA594A8368F0990148A14ACF751F2446FFBE44D187CEE87";

	// Appends the value little-endian, low byte first, so 12 becomes 0C 00 00 00.
	void AppendU32(tBytes& bytes, uint32_t value)
	{
		for (int i = 0; i < 4; i++)
			bytes.push_back((uint8_t)(value >> (8 * i)));
	}

	// Short strings only: one length byte.
	void AppendString(tBytes& bytes, const std::string& text)
	{
		bytes.push_back((uint8_t)text.size());
		bytes.insert(bytes.end(), text.begin(), text.end());
	}

	// CRC-32 of the text through the engine's own hash, used where the test needs a value without
	// writing it out.
	uint32_t Crc(const std::string& text)
	{
		CRC32Hash hash;
		hash.AddBytes(text.data(), text.size());
		return hash.GetHash();
	}

	// A server-side resource manager over a folder mounted at the root: the
	// resources under resources/, the published copies under htdocs/.
	class ClientFileTest : public ::testing::Test
	{
	protected:
		// The folder is named from the process id and the test name, so separate tests and
		// separate runs do not share files. remove_all first clears anything left by an aborted
		// earlier run.
		void SetUp() override
		{
			const ::testing::TestInfo* pInfo = ::testing::UnitTest::GetInstance()->current_test_info();
			m_Root = fs::temp_directory_path() / ("tavrin_client_files_" + std::to_string(getpid()) + "_" + pInfo->name());
			fs::remove_all(m_Root);
			fs::create_directories(m_Root / "resources");

			m_pContext = new Context();
			// The log writes into a memory stream with no timestamp, so Logged() gives plain text
			// that tests can search for error messages.
			m_pLog = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
			m_pContext->GetLog().SetTimestampFormat("");
			ASSERT_TRUE(m_pContext->GetLog().Open(m_pLog));
			// The file system is initialised before the two mounts below use it.
			m_pContext->InitialiseFileSystem();
			// Named mounts, so nothing lands beside the test program.
			m_pContext->GetFileSystem()->Mount(new CMountedPath((m_Root / "resources").c_str()), "resources", true);
			// No htdocs folder is created here, and the client-side test checks that none exists
			// after its scan.
			m_pContext->GetFileSystem()->Mount(new CMountedPath((m_Root / "htdocs").c_str()), "htdocs", true);
			m_pManager = new CResourceMgr(m_pContext);
			// Server side, so scans measure size and CRC and publish copies; the client-side test
			// turns this off.
			m_pManager->SetServerSide(true);
		}

		// Undoes SetUp in reverse order: the manager, then the log reference, then the context,
		// then the folder.
		void TearDown() override
		{
			delete m_pManager;
			m_pLog = nullptr;
			delete m_pContext;
			fs::remove_all(m_Root);
		}

		// Paths are relative to the test folder. Missing parent folders are created, an existing
		// file is overwritten, and binary mode writes the bytes unchanged.
		void Write(const fs::path& relative, const std::string& text)
		{
			fs::path path = m_Root / relative;
			fs::create_directories(path.parent_path());
			std::ofstream(path, std::ios::binary) << text;
		}

		// Returns false when the file cannot be opened and leaves text untouched; otherwise text
		// becomes the whole file.
		bool Read(const fs::path& relative, std::string& text)
		{
			std::ifstream file(m_Root / relative, std::ios::binary);
			if (!file)
				return false;
			std::stringstream buffer;
			buffer << file.rdbuf();
			text = buffer.str();
			return true;
		}

		// Rescans every resource folder and returns the named resource, or null when it is absent
		// or its meta.xml was rejected.
		CResource* Scan(const std::string& strName)
		{
			m_pManager->RefreshResources(false);
			return m_pManager->FindResourceByName(strName.c_str());
		}

		std::string Logged() const { return std::string((const char*)m_pLog->GetData(), m_pLog->GetLength()); }

		// Writes the resource's client description into a memory stream and returns its bytes for
		// comparison.
		tBytes Description(CResource* pResource)
		{
			Strong<CUnlimitedStream> pStream = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
			EXPECT_TRUE(pResource->WriteClientInfo(pStream));
			return tBytes(pStream->GetData(), pStream->GetData() + pStream->GetLength());
		}

		fs::path m_Root;
		Context* m_pContext = nullptr;
		Strong<CUnlimitedStream> m_pLog;
		CResourceMgr* m_pManager = nullptr;
	};
}

// The hash ignores letter case but not other characters, so a trailing space changes it.
TEST(ClientFiles, HashIsTheSha256OfTheLowerCasedName)
{
	EXPECT_EQ(LOGO_HASH, ClientFiles::HashName("images/logo.png"));
	EXPECT_EQ(LOGO_HASH, ClientFiles::HashName("Images/LOGO.png"));
	EXPECT_NE(LOGO_HASH, ClientFiles::HashName("images/logo.png "));
}

TEST(ClientFiles, PublishedTableFindsPathsWithoutRegardToCaseAndWithdrawsByResource)
{
	CPublishedFiles files;
	files.Add("Game", "ABCDEF");
	files.Add("other", "123456");
	TString strPath;
	// 22 is the full length of the request path, so the whole text is matched.
	ASSERT_TRUE(files.Find("/resources/Game/ABCDEF", 22, strPath));
	EXPECT_EQ("/htdocs/resources/Game/ABCDEF", strPath);
	// The resource name and the hash both match regardless of case.
	EXPECT_TRUE(files.Find("/RESOURCES/game/abcdef", 22, strPath));
	// Only the exact path: no prefix, no extra component, no climbing.
	EXPECT_FALSE(files.Find("/resources/Game/ABCDE", 21, strPath));
	EXPECT_FALSE(files.Find("/resources/Game/ABCDEF/", 23, strPath));
	EXPECT_FALSE(files.Find("/resources/Game/../other/123456", 31, strPath));
	EXPECT_FALSE(files.Find(nullptr, 0, strPath));
	// A length that stops short of the text.
	EXPECT_FALSE(files.Find("/resources/Game/ABCDEF", 10, strPath));

	// Withdraw matches the resource name regardless of case and removes only that resource's
	// entry.
	files.Withdraw("GAME");
	EXPECT_FALSE(files.Find("/resources/Game/ABCDEF", 22, strPath));
	EXPECT_TRUE(files.Find("/resources/other/123456", 23, strPath));
	EXPECT_EQ(1u, files.GetCount());
}

TEST_F(ClientFileTest, FilesAreMeasuredAndPublishedUnderTheirHash)
{
	// Three entries: the type is matched regardless of case, the url attribute plays no part, and
	// the third name differs from the first only in case.
	Write("resources/game/meta.xml",
		"<meta><file src=\"images/logo.png\" type=\"client\"/><file src=\"empty.dat\" type=\"CLIENT\"/>"
		"<file src=\"Images/Logo.PNG\" url=\"ignored\" type=\"client\"/></meta>");
	Write("resources/game/images/logo.png", "hello client");
	Write("resources/game/empty.dat", "");
	Write("resources/game/Images/Logo.PNG", "other case");
	CResource* pResource = Scan("game");
	ASSERT_NE(nullptr, pResource) << Logged();

	const std::vector<CResource::tClientFile>& files = pResource->GetClientFiles();
	// Every entry is kept, even the one whose hash repeats the first.
	ASSERT_EQ(3u, files.size());
	EXPECT_EQ("images/logo.png", files[0].m_strName);
	EXPECT_EQ(LOGO_HASH, files[0].m_strHash);
	// 12 is the length of "hello client".
	EXPECT_EQ(12u, files[0].m_uiSize);
	EXPECT_EQ(0xB5745ED0u, files[0].m_uiCRC);
	// An empty file: size 0 and CRC-32 0, published as an empty file.
	EXPECT_EQ(0u, files[1].m_uiSize);
	EXPECT_EQ(0u, files[1].m_uiCRC);
	// Names that differ in case share the hash, and so the published copy.
	EXPECT_EQ(LOGO_HASH, files[2].m_strHash);
	EXPECT_EQ(Crc("other case"), files[2].m_uiCRC);

	std::string text;
	// There is one copy per distinct hash, so the two logo entries share this file.
	ASSERT_TRUE(Read(fs::path("htdocs/resources/game") / LOGO_HASH, text));
	EXPECT_EQ("other case", text);  // the later entry was copied last
	ASSERT_TRUE(Read(fs::path("htdocs/resources/game") / files[1].m_strHash, text));
	EXPECT_EQ("", text);

	TString strPath;
	// 80 is the 16 characters of "/resources/game/" plus the 64 characters of the hash.
	EXPECT_TRUE(m_pManager->GetPublishedFiles().Find(("/resources/game/" + std::string(LOGO_HASH)).c_str(), 80, strPath));
	// Two published entries for three files, because two of the names hash alike.
	EXPECT_EQ(2u, m_pManager->GetPublishedFiles().GetCount());
}

TEST_F(ClientFileTest, LongNamesAreCutAndTheCutNameIsUsedThroughout)
{
	std::string strFolder;
	// Each pass adds ten characters, so the loop stops after 29 passes at 290 characters; adding
	// "file.txt" gives a 298-character name.
	while (strFolder.size() < 290)
		strFolder += "abcdefghi/";
	std::string strSrc = strFolder + "file.txt";
	ASSERT_GT(strSrc.size(), 255u);
	Write("resources/long/meta.xml", "<meta><file src=\"" + strSrc + "\" type=\"client\"/></meta>");
	Write("resources/long/" + strSrc, "content");
	CResource* pResource = Scan("long");
	ASSERT_NE(nullptr, pResource) << Logged();
	ASSERT_EQ(1u, pResource->GetClientFiles().size());
	const CResource::tClientFile& file = pResource->GetClientFiles()[0];
	// The stored name is the first 255 characters, and the hash is taken of that cut name.
	EXPECT_EQ(strSrc.substr(0, 255), file.m_strName);
	EXPECT_EQ(ClientFiles::HashName(strSrc.substr(0, 255)), file.m_strHash);
	// Measured from the file the full name opened.
	EXPECT_EQ(7u, file.m_uiSize);
	// The cut name opens nothing: the published copy stays empty.
	std::string text = "x";
	ASSERT_TRUE(Read(fs::path("htdocs/resources/long") / file.m_strHash, text));
	// text held "x" before the call, so an empty result shows that Read replaced it with an empty
	// file.
	EXPECT_EQ("", text);
}

TEST_F(ClientFileTest, BadFileElementsFailTheDescription)
{
	struct tCase
	{
		const char* m_szMeta;
		const char* m_szError;
	};
	// Each case pairs one meta.xml with the message expected in the log. Every case makes the
	// resource fail to load and publish nothing.
	const tCase cases[] = {
		{ "<meta><file type=\"client\"/></meta>", "src or type attribute missing on file element in resource bad!" },
		{ "<meta><file src=\"a.txt\"/></meta>", "src or type attribute missing on file element in resource bad!" },
		{ "<meta><file src=\"missing.txt\" type=\"client\"/></meta>", "unable to load file missing.txt in resource bad!" },
		{ "<meta><file src=\"a.txt\" type=\"server\"/></meta>", "invalid type in resource bad!" },
		{ "<meta><file src=\"../game/a.txt\" type=\"client\"/></meta>", "invalid path ../game/a.txt in resource bad" },
	};
	Write("resources/bad/a.txt", "a");
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.m_szMeta);
		// Only log text written after this point is searched, so a message from an earlier case
		// cannot satisfy a later one.
		size_t before = Logged().size();
		Write("resources/bad/meta.xml", c.m_szMeta);
		EXPECT_EQ(nullptr, Scan("bad"));
		EXPECT_NE(std::string::npos, Logged().find(c.m_szError, before)) << Logged();
		// A rejected resource leaves the published table empty.
		EXPECT_EQ(0u, m_pManager->GetPublishedFiles().GetCount());
	}
}

TEST_F(ClientFileTest, RescanWithdrawsFilesNoLongerListed)
{
	Write("resources/game/meta.xml", "<meta><file src=\"images/logo.png\" type=\"client\"/></meta>");
	Write("resources/game/images/logo.png", "v1");
	ASSERT_NE(nullptr, Scan("game"));
	std::string strRequest = "/resources/game/" + std::string(LOGO_HASH);
	TString strPath;
	ASSERT_TRUE(m_pManager->GetPublishedFiles().Find(strRequest.c_str(), strRequest.size(), strPath));

	// Every scan copies the files again.
	Write("resources/game/images/logo.png", "v2");
	ASSERT_NE(nullptr, Scan("game"));
	std::string text;
	ASSERT_TRUE(Read(fs::path("htdocs/resources/game") / LOGO_HASH, text));
	// Each scan replaces the published copy with the current content.
	EXPECT_EQ("v2", text);
	// A shorter content leaves nothing of the longer copy behind.
	Write("resources/game/images/logo.png", "3");
	ASSERT_NE(nullptr, Scan("game"));
	ASSERT_TRUE(Read(fs::path("htdocs/resources/game") / LOGO_HASH, text));
	EXPECT_EQ("3", text);

	Write("resources/game/meta.xml", "<meta/>");
	ASSERT_NE(nullptr, Scan("game"));
	// Dropping the file from meta.xml withdraws it from the table on the next scan.
	EXPECT_FALSE(m_pManager->GetPublishedFiles().Find(strRequest.c_str(), strRequest.size(), strPath));

	// A resource that leaves the table takes its files with it.
	Write("resources/game/meta.xml", "<meta><file src=\"images/logo.png\" type=\"client\"/></meta>");
	ASSERT_NE(nullptr, Scan("game"));
	EXPECT_EQ(1u, m_pManager->GetPublishedFiles().GetCount());
	// With the folder gone the scan drops the resource, and its entries leave the table with it.
	fs::remove_all(m_Root / "resources/game");
	EXPECT_EQ(nullptr, Scan("game"));
	EXPECT_EQ(0u, m_pManager->GetPublishedFiles().GetCount());
}

TEST_F(ClientFileTest, ClientSideKeepsNoSizeNorCrcAndPublishesNothing)
{
	// Set before the scan, so this scan runs client side.
	m_pManager->SetServerSide(false);
	Write("resources/game/meta.xml", "<meta><file src=\"images/logo.png\" type=\"client\"/></meta>");
	Write("resources/game/images/logo.png", "hello client");
	CResource* pResource = Scan("game");
	ASSERT_NE(nullptr, pResource);
	ASSERT_EQ(1u, pResource->GetClientFiles().size());
	EXPECT_EQ(LOGO_HASH, pResource->GetClientFiles()[0].m_strHash);
	// The client side records the hash but leaves size and CRC at 0.
	EXPECT_EQ(0u, pResource->GetClientFiles()[0].m_uiSize);
	EXPECT_EQ(0u, pResource->GetClientFiles()[0].m_uiCRC);
	// No htdocs folder means nothing was copied at all.
	EXPECT_FALSE(fs::exists(m_Root / "htdocs"));
	EXPECT_EQ(0u, m_pManager->GetPublishedFiles().GetCount());
}

TEST_F(ClientFileTest, ClientDescriptionLayout)
{
	Write("resources/empty/meta.xml", "<meta/>");
	Write("resources/game/meta.xml",
		"<meta><script src=\"server.lua\" type=\"server\" language=\"lua\"/>"
		"<script src=\"client.nut\" type=\"client\" language=\"squirrel\"/>"
		"<map src=\"world.map\" type=\"client\"/>"
		"<file src=\"images/logo.png\" type=\"client\"/></meta>");
	Write("resources/game/server.lua", "-- not sent");
	Write("resources/game/client.nut", "print(1)");
	Write("resources/game/world.map", "<map/>");
	Write("resources/game/images/logo.png", "hello client");
	// One refresh loads both resources; Scan is not used because two resources are looked up.
	m_pManager->RefreshResources(false);

	// No client script, no client file: the name and two zero counts.
	CResource* pEmpty = m_pManager->FindResourceByName("empty");
	ASSERT_NE(nullptr, pEmpty);
	tBytes expected;
	AppendString(expected, "empty");
	// The two zero counts stand for the map and script entries, then the client files.
	AppendU32(expected, 0);
	AppendU32(expected, 0);
	EXPECT_EQ(expected, Description(pEmpty));

	CResource* pGame = m_pManager->FindResourceByName("game");
	ASSERT_NE(nullptr, pGame) << Logged();
	const std::string strFolder = pGame->GetFolderPath();
	expected.clear();
	AppendString(expected, "game");
	// Two entries, the map and the client script; the server script is not part of the
	// description.
	AppendU32(expected, 2);
	// Maps come before scripts.
	expected.push_back(SCRIPT_LANGUAGE_MAP);
	AppendString(expected, CResource::JoinPath(strFolder, "world.map"));
	AppendU32(expected, 6);
	expected.insert(expected.end(), { '<', 'm', 'a', 'p', '/', '>' });
	expected.push_back(SCRIPT_LANGUAGE_SQUIRREL);
	AppendString(expected, CResource::JoinPath(strFolder, "client.nut"));
	AppendU32(expected, 8);
	for (char c : std::string("print(1)"))
		expected.push_back((uint8_t)c);
	// Next come the file count and each file's name, hash, size and CRC, the same values the scan
	// measured.
	AppendU32(expected, 1);
	AppendString(expected, "images/logo.png");
	AppendString(expected, LOGO_HASH);
	AppendU32(expected, 12);
	AppendU32(expected, 0xB5745ED0u);
	EXPECT_EQ(expected, Description(pGame));
}

// The HTTP server over the published files of a scanned resource, spoken to
// over plain sockets.
namespace
{
	// The fields keep their defaults when nothing arrives, so an m_iStatus of 0 means no status
	// line was received.
	struct tResponse
	{
		int m_iStatus = 0;
		std::string m_strHeaders;
		std::string m_strBody;
		bool m_bClosed = false;   // the server closed the connection
	};

	using TestSupport::SendAll;

	// A connection whose reads wait at most 200 ms at a time.
	int Connect(uint16_t port)
	{
		// A negative result from ConnectTcp is passed on, and the tests read it as a refused
		// connection.
		int fd = TestSupport::ConnectTcp(port);
		if (fd < 0)
			return -1;
		// 200000 microseconds: each recv returns after at most 200 ms, so the read loops can check
		// their deadlines.
		timeval tv = { 0, 200000 };
		setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
		return fd;
	}

	// Reads one response: the headers, then Content-Length bytes of body (or
	// up to the close). Gives up after the timeout.
	tResponse ReadResponse(int fd, double timeoutSeconds = 5.0)
	{
		tResponse response;
		std::string data;
		size_t headerEnd = std::string::npos;
		long long contentLength = -1;
		auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
		while (std::chrono::steady_clock::now() < deadline)
		{
			// Stops once the body is complete. With the blank line at index h and a Content-Length
			// of 12, that is when data holds h + 4 + 12 bytes.
			if (headerEnd != std::string::npos && contentLength >= 0 && data.size() >= headerEnd + 4 + (size_t)contentLength)
				break;
			char buffer[16384];
			ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
			if (n == 0)
			{
				response.m_bClosed = true;
				break;
			}
			if (n < 0)
			{
				// A receive timeout shows up as EAGAIN or EWOULDBLOCK, and the loop retries until
				// the overall deadline.
				if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
					continue;
				response.m_bClosed = true;
				break;
			}
			data.append(buffer, (size_t)n);
			// The header block is parsed only once, on the first read that holds the blank line.
			if (headerEnd == std::string::npos && (headerEnd = data.find("\r\n\r\n")) != std::string::npos)
			{
				response.m_strHeaders = data.substr(0, headerEnd);
				std::string lower = response.m_strHeaders;
				for (char& c : lower)
					c = (char)tolower((unsigned char)c);
				size_t at = lower.find("content-length:");
				if (at != std::string::npos)
					contentLength = atoll(lower.c_str() + at + 15);
				if (lower.compare(0, 5, "http/") == 0)
					response.m_iStatus = atoi(lower.c_str() + lower.find(' ') + 1);
			}
		}
		if (headerEnd != std::string::npos)
			response.m_strBody = data.substr(headerEnd + 4);
		return response;
	}

	// Opens one connection per request; an unreachable server gives a response with status 0.
	tResponse Request(uint16_t port, const std::string& request)
	{
		tResponse response;
		int fd = Connect(port);
		if (fd < 0)
			return response;
		if (SendAll(fd, request))
			response = ReadResponse(fd);
		close(fd);
		return response;
	}

	tResponse Get(uint16_t port, const std::string& path)
	{
		// Connection: close asks the server to end the connection after answering, so a response
		// without a length still ends at the close.
		return Request(port, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
	}

	// Waits until the server closes the connection.
	bool WaitForClose(int fd, double timeoutSeconds)
	{
		// Reads and discards whatever still arrives. Returns true on end of stream or a hard
		// error, and false if the connection is still open at the deadline.
		auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
		while (std::chrono::steady_clock::now() < deadline)
		{
			char buffer[65536];
			ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
			if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
				return true;
		}
		return false;
	}

	class HttpServerTest : public ClientFileTest
	{
	protected:
		void SetUp() override
		{
			ClientFileTest::SetUp();
			// One published logo, plus server.xml and htdocs/index.html, which are outside the
			// published table and must never be returned.
			Write("resources/game/meta.xml", "<meta><file src=\"images/logo.png\" type=\"client\"/></meta>");
			Write("resources/game/images/logo.png", "hello client");
			Write("server.xml", "<server/>");
			Write("htdocs/index.html", "not published");
			ASSERT_NE(nullptr, Scan("game"));
			// The server is given a pointer to the manager's published table.
			m_pServer.reset(new CHttpServer(m_pContext, &m_pManager->GetPublishedFiles()));
			// Each test picks a free port, so tests do not collide on one port.
			m_usPort = TestSupport::PickFreePort(TestSupport::PORT_TCP);
			ASSERT_TRUE(m_pServer->StartServer("127.0.0.1", m_usPort));
		}

		void TearDown() override
		{
			// The server is destroyed before the base TearDown deletes the manager whose table it
			// points to.
			m_pServer.reset();
			ClientFileTest::TearDown();
		}

		std::string LogoPath() const { return "/resources/game/" + std::string(LOGO_HASH); }

		std::unique_ptr<CHttpServer> m_pServer;
		uint16_t m_usPort = 0;
	};
}

TEST_F(HttpServerTest, ServesPublishedFilesOnly)
{
	tResponse response = Get(m_usPort, LogoPath());
	EXPECT_EQ(200, response.m_iStatus) << response.m_strHeaders;
	EXPECT_EQ("hello client", response.m_strBody);
	// The hash in any case names the same copy.
	std::string strLower = LogoPath();
	// Lower-cases the whole path, hash included.
	for (char& c : strLower)
		c = (char)tolower((unsigned char)c);
	EXPECT_EQ("hello client", Get(m_usPort, strLower).m_strBody);

	// Every path here must get 404 and neither decoy file. The list covers the root, unpublished
	// files, the resource folder, the source name, climbs with plain and percent-encoded dots, an
	// encoded NUL and a doubled slash.
	const char* const refused[] = {
		"/", "/index.html", "/htdocs/index.html", "/resources/game", "/resources/game/",
		"/resources/game/images/logo.png", "/../server.xml", "/resources/../../server.xml",
		"/resources/game/..%2f..%2f..%2fserver.xml", "/%2e%2e/server.xml", "/server.xml",
		"/sig/", "/resources/game/%00", "//etc/passwd",
	};
	for (const char* szPath : refused)
	{
		SCOPED_TRACE(szPath);
		response = Get(m_usPort, szPath);
		EXPECT_EQ(404, response.m_iStatus) << response.m_strHeaders;
		EXPECT_EQ(std::string::npos, response.m_strBody.find("<server/>"));
		EXPECT_EQ(std::string::npos, response.m_strBody.find("not published"));
	}

	// A HEAD gives the headers without the body.
	int fd = Connect(m_usPort);
	ASSERT_GE(fd, 0);
	ASSERT_TRUE(SendAll(fd, "HEAD " + LogoPath() + " HTTP/1.1\r\nHost: x\r\n\r\n"));
	char buffer[1024];
	std::string data;
	// Keeps reading until the blank line that ends the headers has arrived.
	TestSupport::WaitUntil([&] { return data.find("\r\n\r\n") != std::string::npos; },
		[&] {
			ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
			if (n > 0)
				data.append(buffer, (size_t)n);
		});
	close(fd);
	EXPECT_EQ(0u, data.compare(0, 12, "HTTP/1.1 200")) << data;
	// The blank line is the last thing received, so no body followed the HEAD headers.
	EXPECT_EQ(data.size(), data.find("\r\n\r\n") + 4) << data;

	// Other methods are not served.
	response = Request(m_usPort, "DELETE " + LogoPath() + " HTTP/1.1\r\nHost: x\r\n\r\n");
	// DELETE on a published path is answered with 405, not 404.
	EXPECT_EQ(405, response.m_iStatus);
}

TEST_F(HttpServerTest, ProbeAnswersInAnyCaseAndCloses)
{
	// Whatever the method: the probe is no file.
	for (const char* szRequest : { "GET /sig", "GET /SIG", "GET /sIg", "POST /Sig" })
	{
		SCOPED_TRACE(szRequest);
		int fd = Connect(m_usPort);
		ASSERT_GE(fd, 0);
		// Content-Length 0 gives the POST an empty body.
		ASSERT_TRUE(SendAll(fd, std::string(szRequest) + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
		tResponse response = ReadResponse(fd);
		EXPECT_EQ(200, response.m_iStatus);
		EXPECT_EQ("DADU", response.m_strBody);
		EXPECT_NE(std::string::npos, response.m_strHeaders.find("text/html"));
		// Closed without the client asking.
		EXPECT_TRUE(response.m_bClosed || WaitForClose(fd, 5.0));
		close(fd);
	}
}

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection)
{
	int fd = Connect(m_usPort);
	ASSERT_GE(fd, 0);
	for (int i = 0; i < 3; i++)
	{
		// Without Connection: close the server keeps the connection open. ReadResponse stops at
		// Content-Length, so the next response is left unread.
		ASSERT_TRUE(SendAll(fd, "GET " + LogoPath() + " HTTP/1.1\r\nHost: x\r\n\r\n"));
		tResponse response = ReadResponse(fd);
		EXPECT_EQ(200, response.m_iStatus);
		EXPECT_EQ("hello client", response.m_strBody);
		ASSERT_TRUE(SendAll(fd, "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
		// A miss does not end the connection either: the next loop pass reuses it.
		EXPECT_EQ(404, ReadResponse(fd).m_iStatus);
	}
	close(fd);
}

TEST_F(HttpServerTest, GarbageAndOversizedRequestsLeaveTheServerServing)
{
	// 64 KiB, used both as a path and as a header value.
	std::string huge(64 * 1024, 'a');
	// Each request is malformed or oversized: binary bytes, a missing path, a path without a
	// slash, an unknown version, a negative length with chunked encoding, and a body far longer
	// than what is sent.
	const std::string requests[] = {
		std::string("\x00\x01\x02\xff\r\n\r\n", 8),
		"GARBAGE\r\n\r\n",
		"GET\r\n\r\n",
		"GET  HTTP/1.1\r\n\r\n",
		"GET nopath HTTP/1.1\r\nHost: x\r\n\r\n",
		"GET / HTTP/9.9\r\n\r\n",
		"GET /" + huge + " HTTP/1.1\r\nHost: x\r\n\r\n",
		"GET / HTTP/1.1\r\nX-Big: " + huge + "\r\n\r\n",
		"GET / HTTP/1.1\r\nContent-Length: -5\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
		"POST /resources HTTP/1.1\r\nContent-Length: 100000000\r\n\r\nabc",
	};
	for (const std::string& request : requests)
	{
		SCOPED_TRACE(request.substr(0, 40));
		int fd = Connect(m_usPort);
		ASSERT_GE(fd, 0);
		SendAll(fd, request);
		// Two seconds is enough here, since any status other than 200, or none at all, passes.
		tResponse response = ReadResponse(fd, 2.0);
		// Whatever the answer, it is no success and no file.
		EXPECT_NE(200, response.m_iStatus);
		EXPECT_EQ(std::string::npos, response.m_strBody.find("<server/>"));
		close(fd);
	}
	// A connection that sends half a request and goes away.
	int fd = Connect(m_usPort);
	ASSERT_GE(fd, 0);
	// Sends half a request line, then closes the socket without the rest.
	SendAll(fd, "GET /resources/ga");
	close(fd);

	// The server must still answer a normal request after all of the above.
	EXPECT_EQ("hello client", Get(m_usPort, LogoPath()).m_strBody);
}

TEST_F(HttpServerTest, StartAndStopRules)
{
	// Started already.
	EXPECT_FALSE(m_pServer->StartServer("127.0.0.1", m_usPort));
	EXPECT_TRUE(m_pServer->IsStarted());

	// A second server cannot take the same port, and leaves nothing running.
	CHttpServer other(m_pContext, &m_pManager->GetPublishedFiles());
	EXPECT_FALSE(other.StartServer("127.0.0.1", m_usPort));
	EXPECT_FALSE(other.IsStarted());
	// StopServer is also called on a server whose start failed; the test only needs it to return.
	other.StopServer();

	m_pServer->StopServer();
	EXPECT_FALSE(m_pServer->IsStarted());
	// After the stop the port refuses connections.
	EXPECT_LT(Connect(m_usPort), 0);
	// A second stop on a stopped server is also called.
	m_pServer->StopServer();

	// It starts again after a stop.
	ASSERT_TRUE(m_pServer->StartServer("127.0.0.1", m_usPort));
	EXPECT_EQ("hello client", Get(m_usPort, LogoPath()).m_strBody);
}

TEST_F(HttpServerTest, BindAddressIsResolvedAndOneNotOnThisMachineFails)
{
	m_pServer->StopServer();
	struct tCase
	{
		const char* m_szAddress;
		bool m_bStarts;
	} cases[] = {
		{ "127.0.0.1", true },
		{ "localhost", true },
		{ "", true },
		// Not an address of this machine (a documentation range): nothing can
		// listen there, so the start fails instead of listening nowhere.
		{ "192.0.2.1", false },
	};
	for (const tCase& test : cases)
	{
		SCOPED_TRACE(test.m_szAddress);
		// The empty address is expected to start as well. Each case stops the server before the
		// next one.
		EXPECT_EQ(test.m_bStarts, m_pServer->StartServer(test.m_szAddress, m_usPort));
		EXPECT_EQ(test.m_bStarts, m_pServer->IsStarted());
		if (test.m_bStarts)
		{
			EXPECT_EQ("hello client", Get(m_usPort, LogoPath()).m_strBody);
		}
		m_pServer->StopServer();
	}
}

TEST_F(HttpServerTest, StoppingClosesADownloadInProgress)
{
	// Large enough not to fit the socket buffers of a reader that does not read.
	Write("resources/big/meta.xml", "<meta><file src=\"big.bin\" type=\"client\"/></meta>");
	// 32 MiB of 'b'.
	Write("resources/big/big.bin", std::string(32 * 1024 * 1024, 'b'));
	ASSERT_NE(nullptr, Scan("big"));
	int fd = Connect(m_usPort);
	ASSERT_GE(fd, 0);
	ASSERT_TRUE(SendAll(fd, "GET /resources/big/" + ClientFiles::HashName("big.bin") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
	char buffer[1024];
	ssize_t n = -1;
	// Reads until the first bytes arrive, which shows the download started, then reads no more, so
	// the rest of the file stays unsent.
	TestSupport::WaitUntil([&] { return n > 0; }, [&] { n = recv(fd, buffer, sizeof(buffer), 0); });
	ASSERT_GT(n, 0);
	EXPECT_EQ(0, memcmp(buffer, "HTTP/1.1 200", 12));

	auto start = std::chrono::steady_clock::now();
	m_pServer->StopServer();
	// StopServer must return within three seconds even with this download unfinished.
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
	// The client must then see the connection end within ten seconds.
	EXPECT_TRUE(WaitForClose(fd, 10.0));
	close(fd);
}
