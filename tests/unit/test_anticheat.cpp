// Anticheat file checks: hashing the server's copies, the request a joining
// client receives, and the check of its answer with the disconnections and
// log lines of the failures.
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <gtest/gtest.h>
#include "GameServerTest.h"
#include "Anticheat.h"
#include "GamePackets.h"
#include "Engine/TavrinFileSystem.h"

using namespace GameTest;
using namespace Tavrin3D::ToServer;

namespace
{
	// A temporary directory with files, mounted at the root of a file system.
	class CFileDirectory
	{
	public:
		CFileDirectory()
		{
			char szTemplate[] = "/tmp/anticheat_XXXXXX";
			const char* szPath = mkdtemp(szTemplate);
			m_strPath = szPath ? szPath : "";
		}
		~CFileDirectory()
		{
			for (const std::string& name : m_Files)
				unlink((m_strPath + "/" + name).c_str());
			rmdir(m_strPath.c_str());
		}
		void Write(const std::string& name, const std::string& content)
		{
			std::ofstream(m_strPath + "/" + name, std::ios::binary) << content;
			m_Files.push_back(name);
		}
		std::string m_strPath;
		std::vector<std::string> m_Files;
	};

	std::vector<uint32> Digest(const tAnticheatFile& file) { return std::vector<uint32>(file.m_rguiDigest, file.m_rguiDigest + 4); }

	tBytes Words(std::initializer_list<uint32> words)
	{
		tBytes bytes;
		for (uint32 w : words)
			Append(bytes, w, 4);
		return bytes;
	}

	const std::vector<uint32> MD5_ABC = { 0x98500190, 0xb04fd23c, 0x7d3f96d6, 0x727fe128 };
	const std::vector<uint32> MD5_3000_A = { 0xd003a06c, 0x56b49b0c, 0xd7274a9a, 0x897adb51 };
	const std::vector<uint32> MD5_EMPTY = { 0xd98c1dd4, 0x04b2008f, 0x980980e9, 0x7e42f8ec };
}

// The digest is the MD5 of the whole file (also one longer than a read piece,
// and an empty one), as four little-endian words; the request lists the game
// paths in the order the files were added.
TEST(Anticheat, HashesFilesAndListsTheirGamePaths)
{
	CFileDirectory directory;
	directory.Write("abc.dat", "abc");
	directory.Write("long.dat", std::string(3000, 'a'));
	directory.Write("empty.dat", "");
	CFileSystem fileSystem;
	fileSystem.Mount(new CMountedPath(directory.m_strPath.c_str()));

	CAnticheat anticheat;
	testing::internal::CaptureStdout();
	EXPECT_TRUE(anticheat.AddFile(&fileSystem, "data/handling.cfg", "/abc.dat"));
	EXPECT_TRUE(anticheat.AddFile(&fileSystem, "data/long.cfg", "/long.dat"));
	EXPECT_TRUE(anticheat.AddFile(&fileSystem, "", "/empty.dat"));
	std::string log = testing::internal::GetCapturedStdout();
	EXPECT_NE(std::string::npos, log.find("Adding anticheat file /abc.dat. Game path: data/handling.cfg")) << log;

	ASSERT_EQ(3u, anticheat.GetFileCount());
	EXPECT_EQ(MD5_ABC, Digest(anticheat.GetFile(0)));
	EXPECT_EQ(MD5_3000_A, Digest(anticheat.GetFile(1)));
	EXPECT_EQ(MD5_EMPTY, Digest(anticheat.GetFile(2)));
	EXPECT_EQ("/long.dat", anticheat.GetFile(1).m_strSource);

	Strong<Packet> pRequest = Strong<Packet>::Adopt(new Packet());
	ASSERT_TRUE(anticheat.WriteRequest(pRequest));
	tBytes expected = Cat({ U32(3), Str("data/handling.cfg"), Str("data/long.cfg"), U8(0) });
	EXPECT_EQ(expected, tBytes(pRequest->GetData(), pRequest->GetData() + pRequest->GetLength()));
}

// A blank or unreadable source is reported and left out; clients are not asked for it.
TEST(Anticheat, LeavesOutFilesThatCannotBeHashed)
{
	CGameWorld world;
	CFileDirectory directory;
	directory.Write("scm.dat", "abc");
	world.m_Context.InitialiseFileSystem();
	ASSERT_NE(nullptr, world.m_Context.GetFileSystem());
	world.m_Context.GetFileSystem()->Mount(new CMountedPath(directory.m_strPath.c_str()));

	const struct { const char* szPath; const char* szSource; bool bAdded; const char* szWarning; } cases[] = {
		{ "data/main.scm", "", false, "An anticheat file path is blank." },
		{ "data/main.scm", nullptr, false, "An anticheat file path is blank." },
		{ "data/main.scm", "/missing.dat", false, "Failed to read anticheat file /missing.dat." },
		{ "data/main.scm", "/scm.dat", true, nullptr },
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.szSource ? c.szSource : "(null)");
		size_t before = world.m_Server.GetAnticheat().GetFileCount();
		testing::internal::CaptureStdout();
		EXPECT_EQ(c.bAdded, world.m_Server.AddFileToAnticheat(c.szPath, c.szSource));
		std::string log = testing::internal::GetCapturedStdout();
		EXPECT_EQ(before + (c.bAdded ? 1 : 0), world.m_Server.GetAnticheat().GetFileCount());
		if (c.szWarning)
		{
			EXPECT_NE(std::string::npos, log.find(c.szWarning)) << log;
		}
	}

	// The joining client is asked for the one file that was hashed; the console is asked nothing.
	CGTAClient* pClient = world.AddClient(0, false);
	world.Sent().clear();
	world.m_Server.OnPlayerJoin(pClient);
	world.m_Server.OnPlayerJoin(world.m_Server.GetConsoleClient());
	ASSERT_EQ(1u, world.Sent().size());
	EXPECT_EQ(PacketBytes(149, { U32(1), Str("data/main.scm") }), world.Sent()[0].m_Bytes);
	EXPECT_EQ(PeerOf(0), world.Sent()[0].m_Peer);
	EXPECT_EQ(PACKET_FLAG_RELIABLE, (int)world.Sent()[0].m_uiFlags);
	EXPECT_EQ(0, world.Sent()[0].m_ucChannel);
	EXPECT_EQ(PACKET_PRIORITY_LOW, world.Sent()[0].m_Priority);
}

// Answers to a list of two files: only an exact answer passes; a wrong count
// or a wrong digest disconnects with reason 14 and its line.
TEST(Anticheat, ChecksTheAnswerOfAJoiningClient)
{
	CFileDirectory directory;
	directory.Write("a.dat", "abc");
	directory.Write("b.dat", std::string(3000, 'a'));
	const tBytes first = Words({ MD5_ABC[0], MD5_ABC[1], MD5_ABC[2], MD5_ABC[3] });
	const tBytes second = Words({ MD5_3000_A[0], MD5_3000_A[1], MD5_3000_A[2], MD5_3000_A[3] });
	tBytes wrongSecond = second;
	wrongSecond[15] ^= 1;

	const struct
	{
		const char* szCase;
		tBytes answer;
		bool bPassed;
		const char* szWarning;
	} cases[] = {
		{ "exact", Cat({ U32(2), first, second }), true, nullptr },
		{ "no count", {}, false, "CONNECT: 10.0.0.0 revoked connection [CRC CHECK FAILED]" },
		{ "one fewer", Cat({ U32(1), first }), false, "CONNECT: 10.0.0.0 revoked connection [CRC CHECK FAILED]" },
		{ "one more", Cat({ U32(3), first, second, second }), false, "CONNECT: 10.0.0.0 revoked connection [CRC CHECK FAILED]" },
		{ "wrong second", Cat({ U32(2), first, wrongSecond }), false,
			"CONNECT: 10.0.0.0 revoked connection [CRC CHECK FAILED - models/gta3.img]" },
		{ "second cut short", Cat({ U32(2), first, U32(MD5_3000_A[0]) }), false,
			"CONNECT: 10.0.0.0 revoked connection [CRC CHECK FAILED - models/gta3.img]" },
		{ "first wrong", Cat({ U32(2), second, first }), false,
			"CONNECT: 10.0.0.0 revoked connection [CRC CHECK FAILED - data/handling.cfg]" },
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.szCase);
		CGameWorld world;
		world.m_Context.InitialiseFileSystem();
		world.m_Context.GetFileSystem()->Mount(new CMountedPath(directory.m_strPath.c_str()));
		testing::internal::CaptureStdout();
		ASSERT_TRUE(world.m_Server.AddFileToAnticheat("data/handling.cfg", "/a.dat"));
		ASSERT_TRUE(world.m_Server.AddFileToAnticheat("models/gta3.img", "/b.dat"));
		CGTAClient* pClient = world.AddClient(0, false);
		world.Receive(0, GAME_PACKET_ANTICHEAT, c.answer);
		std::string log = testing::internal::GetCapturedStdout();

		EXPECT_EQ(c.bPassed, pClient->IsAnticheatPassed());
		if (c.bPassed)
		{
			EXPECT_TRUE(world.Disconnected().empty());
		}
		else
		{
			ASSERT_EQ(1u, world.Disconnected().size());
			EXPECT_EQ(PeerOf(0), world.Disconnected()[0].first);
			EXPECT_EQ(14u, world.Disconnected()[0].second);
			EXPECT_NE(std::string::npos, log.find(c.szWarning)) << log;
		}
	}
}

// With no files the exchange still happens: the request lists none and an
// empty answer passes. A client whose address cannot be written is let go
// with reason 8; one that passed has later answers ignored.
TEST(Anticheat, EmptyListAndAddresslessClients)
{
	CGameWorld world;
	CGTAClient* pClient = world.AddClient(0, false);
	world.m_Server.OnPlayerJoin(pClient);
	ASSERT_EQ(1u, world.SentOf(149).size());
	EXPECT_EQ(U32(0), world.SentOf(149)[0].GetBody());

	world.m_Server.m_bAddresses = false;
	world.Receive(0, GAME_PACKET_ANTICHEAT, U32(0));
	EXPECT_FALSE(pClient->IsAnticheatPassed());
	ASSERT_EQ(1u, world.Disconnected().size());
	EXPECT_EQ(8u, world.Disconnected()[0].second);

	world.m_Server.m_bAddresses = true;
	world.Disconnected().clear();
	world.Receive(0, GAME_PACKET_ANTICHEAT, U32(0));
	EXPECT_TRUE(pClient->IsAnticheatPassed());
	// A second answer, even a wrong one, is ignored.
	world.Receive(0, GAME_PACKET_ANTICHEAT, U32(5));
	EXPECT_TRUE(pClient->IsAnticheatPassed());
	EXPECT_TRUE(world.Disconnected().empty());
}
