// The resource HTTP server and the resource announcements against the real
// server: published client files fetched with curl, everything else refused,
// and a joining client told of the started resource and of its stop.
#include <gtest/gtest.h>
#include <unistd.h>
#include "TcpSockets.h"
#include "TestClient.h"
#include "TestSupport.h"

using namespace TestSupport;

namespace
{
	// SHA-256 of "images/logo.png".
	const std::string LOGO_HASH = "706FF17A872243DC0AA594A8368F0990148A14ACF751F2446FFBE44D187CEE87";
	// CRC-32 of "game".
	const uint32_t GAME_NAME_KEY = 0x232B318C;

	// Holds curl's output: the status as printed by -w "%{http_code}" (the only text curl writes
	// to stdout here, because of -s and -o) and the body read back from the output file.
	struct tFetch
	{
		std::string m_strStatus;
		std::string m_strBody;
	};

	// curl with the path sent as written (no "../" folding on the client side).
	tFetch Fetch(const CTempDir& dir, uint16_t port, const std::string& path)
	{
		tFetch fetch;
		std::string strOut = dir.File("fetched");
		// Removes the previous fetch's file first, so a request that writes nothing cannot hand
		// back the last test's body.
		unlink(strOut.c_str());
		// --path-as-is keeps "../" segments, so traversal paths reach the server exactly as
		// listed.
		tRunResult result = RunProgram("/usr/bin/curl", { "-s", "--path-as-is", "--max-time", "10", "-o", strOut,
			"-w", "%{http_code}", "http://127.0.0.1:" + std::to_string(port) + path }, "", 20.0);
		fetch.m_strStatus = result.m_strStdout;
		dir.ReadFile("fetched", fetch.m_strBody);
		return fetch;
	}

	// Sets up a temporary server directory. server.xml names only the resource Game, which has one
	// client script and one client file. Unlisted exists on disk but is not in <resources>. Start
	// must be called before m_usPort is used, and Quit ends the process through its stdin pipe.
	class CHttpTestServer
	{
	public:
		CHttpTestServer()
		{
			m_strProgram = m_Dir.CopyProgram(ServerBinary());
			m_usHttpPort = PickFreePort(PORT_TCP);
			// The HTTP port comes from server.xml, while the game UDP port is given on the command
			// line in Start.
			m_Dir.WriteFile("server.xml", "<server><logpath>.</logpath><httpport>" + std::to_string(m_usHttpPort) +
				"</httpport><resources><resource src=\"Game\"/></resources></server>\n");
			m_Dir.WriteFile("resources/Game/meta.xml",
				"<meta><script src=\"client.lua\" type=\"client\" language=\"lua\"/>"
				"<file src=\"images/logo.png\" type=\"client\"/></meta>");
			m_Dir.WriteFile("resources/Game/client.lua", "-- client");
			m_Dir.WriteFile("resources/Game/images/logo.png", "hello client");
			m_Dir.WriteFile("resources/Unlisted/meta.xml", "<meta/>");
		}

		bool Start()
		{
			m_usPort = PickFreePort(PORT_UDP);
			// Waiting for "Resources loaded" means the published copies are written before the
			// test reads htdocs or fetches.
			return m_Process.Start(m_strProgram, { "-port", std::to_string(m_usPort) }, m_Dir.GetPath(), STDIN_PIPE)
				&& m_Process.WaitForOutput("Resources loaded", 30.0);
		}

		tRunResult Quit()
		{
			m_Process.WriteInput("quit\n");
			return m_Process.Wait(30.0);
		}

		CTempDir m_Dir;
		std::string m_strProgram;
		CChildProcess m_Process;
		uint16_t m_usPort = 0;
		uint16_t m_usHttpPort = 0;
	};
}

TEST(Http, ServesPublishedFilesAndRefusesEverythingElse)
{
	CHttpTestServer server;
	ASSERT_TRUE(server.Start()) << server.m_Process.GetStdout();
	// The published copy beside the program, named by the hash.
	std::string text;
	// The copy is stored under htdocs, but the URL on the next fetch leaves that prefix out.
	EXPECT_TRUE(server.m_Dir.ReadFile("htdocs/resources/Game/" + LOGO_HASH, text));
	EXPECT_EQ("hello client", text);

	tFetch fetch = Fetch(server.m_Dir, server.m_usHttpPort, "/resources/Game/" + LOGO_HASH);
	EXPECT_EQ("200", fetch.m_strStatus);
	EXPECT_EQ("hello client", fetch.m_strBody);

	fetch = Fetch(server.m_Dir, server.m_usHttpPort, "/SIG");
	EXPECT_EQ("200", fetch.m_strStatus);
	EXPECT_EQ("DADU", fetch.m_strBody);

	// Each path must get 404: raw and percent-encoded traversal, the htdocs prefix, a file by its
	// own name instead of its hash, meta.xml, directories, the root and the program name.
	// Searching the body for "<server>" also checks that server.xml never leaks.
	const char* const refused[] = {
		"/server.xml", "/../server.xml", "/resources/../../server.xml", "/resources/Game/../../server.xml",
		"/%2e%2e/server.xml", "/..%2fserver.xml", "/htdocs/resources/Game/", "/resources/Game/images/logo.png",
		"/resources/Game/meta.xml", "/resources/Game/", "/", "/ZelvoServer",
	};
	for (const char* szPath : refused)
	{
		SCOPED_TRACE(szPath);
		fetch = Fetch(server.m_Dir, server.m_usHttpPort, szPath);
		EXPECT_EQ("404", fetch.m_strStatus);
		EXPECT_EQ(std::string::npos, fetch.m_strBody.find("<server>"));
	}

	tRunResult result = server.Quit();
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
}

TEST(Http, JoiningClientLearnsTheStartedResourceAndItsStop)
{
	CHttpTestServer server;
	ASSERT_TRUE(server.Start()) << server.m_Process.GetStdout();

	// The client sends packet 1, answers packet 149 with four zero bytes, then sends packet 3. The
	// server sends the resource description only after this order.
	CTestClient client;
	ASSERT_TRUE(client.Connect(server.m_usPort));
	ASSERT_TRUE(client.Send(1, ConnectBody("Alice")));
	tPacket packet;
	ASSERT_TRUE(client.WaitForPacket(149, packet));
	ASSERT_TRUE(client.Send(149, { 0, 0, 0, 0 }));
	ASSERT_TRUE(client.Send(3, {}));

	// Packet 8 lists the started resources: a count, then for each resource its name, its scripts
	// (language, file, length, content) and its files (name, hash, size, CRC). The count is 1
	// because Unlisted is never started.
	ASSERT_TRUE(client.WaitForPacket(8, packet)) << server.m_Process.GetStdout();
	EXPECT_EQ(9, packet.m_ucChannel);
	std::string hash;
	{
		CBodyReader reader(packet.m_Body);
		uint32_t count = 0, scripts = 0, length = 0, files = 0, size = 0, crc = 0;
		uint8_t language = 0;
		std::string name, file, content, fileName;
		ASSERT_TRUE(reader.ReadUInt32(count));
		ASSERT_EQ(1u, count);
		ASSERT_TRUE(reader.ReadString(name) && reader.ReadUInt32(scripts));
		EXPECT_EQ("Game", name);
		ASSERT_EQ(1u, scripts);
		ASSERT_TRUE(reader.ReadUInt8(language) && reader.ReadString(file) && reader.ReadUInt32(length));
		EXPECT_EQ(1, language);
		EXPECT_NE(std::string::npos, file.find("client.lua")) << file;
		// 9 is the length of "-- client".
		ASSERT_EQ(9u, length);
		content.resize(length);
		ASSERT_TRUE(reader.ReadBytes(&content[0], length));
		EXPECT_EQ("-- client", content);
		ASSERT_TRUE(reader.ReadUInt32(files));
		ASSERT_EQ(1u, files);
		ASSERT_TRUE(reader.ReadString(fileName) && reader.ReadString(hash) && reader.ReadUInt32(size) && reader.ReadUInt32(crc));
		EXPECT_EQ("images/logo.png", fileName);
		EXPECT_EQ(LOGO_HASH, hash);
		// 12 is the length of "hello client".
		EXPECT_EQ(12u, size);
		EXPECT_EQ(0xB5745ED0u, crc);
		// No fields may follow the last file.
		EXPECT_TRUE(reader.IsAtEnd());
	}
	ASSERT_TRUE(client.WaitForPacket(14, packet));

	// The file the description names is there to fetch.
	tFetch fetch = Fetch(server.m_Dir, server.m_usHttpPort, "/resources/game/" + hash);
	EXPECT_EQ("200", fetch.m_strStatus);
	EXPECT_EQ("hello client", fetch.m_strBody);

	ASSERT_TRUE(server.m_Process.WriteInput("stop GAME\n"));
	// The stop arrives as packet 9 carrying only a 32-bit key. This key is the CRC-32 of the
	// lower-case name, even though the command was given as "GAME".
	ASSERT_TRUE(client.WaitForPacket(9, packet)) << server.m_Process.GetStdout();
	EXPECT_EQ(9, packet.m_ucChannel);
	CBodyReader reader(packet.m_Body);
	uint32_t key = 0;
	ASSERT_TRUE(reader.ReadUInt32(key));
	EXPECT_EQ(GAME_NAME_KEY, key);
	EXPECT_TRUE(reader.IsAtEnd());

	ASSERT_TRUE(server.m_Process.WriteInput("start game\n"));
	// Starting again sends packet 8 anew. Only its count and name are checked.
	ASSERT_TRUE(client.WaitForPacket(8, packet)) << server.m_Process.GetStdout();
	{
		CBodyReader started(packet.m_Body);
		uint32_t count = 0;
		std::string name;
		ASSERT_TRUE(started.ReadUInt32(count) && started.ReadString(name));
		EXPECT_EQ(1u, count);
		EXPECT_EQ("Game", name);
	}

	client.Disconnect();
	tRunResult result = server.Quit();
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
}

TEST(Http, TakenPortStopsTheStart)
{
	uint16_t usTaken = 0;
	// usTaken starts at 0 and comes back holding the port the listener took.
	int fd = ListenTcp(usTaken, "0.0.0.0");
	ASSERT_GE(fd, 0);

	CTempDir dir;
	std::string program = dir.CopyProgram(ServerBinary());
	dir.WriteFile("server.xml", "<server><logpath>.</logpath></server>\n");
	tRunResult result = RunProgram(program, { "-port", std::to_string(PickFreePort(PORT_UDP)), "-httpport", std::to_string(usTaken) },
		dir.GetPath(), 30.0, STDIN_DEVNULL);
	// The listener stays open for the whole run, so the HTTP port is busy at startup.
	close(fd);
	EXPECT_EQ(1, result.m_iExitCode);
	EXPECT_NE(std::string::npos, result.m_strStdout.find("Failed to start the HTTP server!")) << result.m_strStdout;
	// The failed bind ends startup before any resource is started, with exit code 1.
	EXPECT_EQ(std::string::npos, result.m_strStdout.find("Starting resources...")) << result.m_strStdout;

	// With the HTTP server switched off the same port does not matter.
	fd = ListenTcp(usTaken, "0.0.0.0");
	ASSERT_GE(fd, 0);
	dir.WriteFile("server.xml", "<server><logpath>.</logpath><httpserver>false</httpserver></server>\n");
	// "quit\n" is fed on stdin, so the server stops by itself once running.
	result = RunProgram(program, { "-port", std::to_string(PickFreePort(PORT_UDP)), "-httpport", std::to_string(usTaken) },
		dir.GetPath(), 30.0, STDIN_PIPE, "quit\n");
	close(fd);
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout;
	EXPECT_EQ(std::string::npos, result.m_strStdout.find("Failed to start the HTTP server!"));
}
