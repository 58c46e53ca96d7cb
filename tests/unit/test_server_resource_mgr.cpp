// The server's resource manager: resource starts and stops told to the joined
// clients (packets 8 and 9), the resource list of a client's ready packet, and
// a stopping resource's elements taken out of the world.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>
#include <unistd.h>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinFileSystem.h"
#include "Engine/TavrinHash.h"
#include "Scripting/ResourceMgr.h"
#include "GTAServer.h"
#include "GTAServerManager.h"
#include "ServerResourceMgr.h"
#include "NetRecording.h"

using namespace Tavrin3D;
namespace fs = std::filesystem;

namespace
{
	// Fixture: a temporary resources tree with three resources, a server whose manager sends into
	// a recording sink, and clients in slots 0 to 2, where only 0 and 2 are joined.
	class ServerResourceMgrTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			const ::testing::TestInfo* pInfo = ::testing::UnitTest::GetInstance()->current_test_info();
			// The directory is named by process id and test name, so separate runs and separate
			// tests never share a tree; remove_all clears anything already at that path.
			m_Root = fs::temp_directory_path() / ("tavrin_server_resources_" + std::to_string(getpid()) + "_" + pInfo->name());
			fs::remove_all(m_Root);
			fs::create_directories(m_Root / "resources");
			// MyRes declares a client script, a server map and a client file, which gives the
			// other tests client files to publish and map elements to destroy.
			Write("resources/MyRes/meta.xml",
				"<meta><script src=\"client.lua\" type=\"client\" language=\"lua\"/>"
				"<map src=\"world.map\" type=\"server\"/><file src=\"logo.png\" type=\"client\"/></meta>");
			Write("resources/MyRes/client.lua", "-- client");
			// These two vehicles and the blip added in the stop test make the three MyRes elements
			// that test expects, so changing this map changes that count.
			Write("resources/MyRes/world.map", "<map><vehicle x=\"1\"/><vehicle x=\"2\"/></map>");
			Write("resources/MyRes/logo.png", "png");
			// other and third are empty; the ready-packet test starts only third, so other is the
			// stopped resource that must be left out of the list.
			Write("resources/other/meta.xml", "<meta/>");
			Write("resources/third/meta.xml", "<meta/>");

			m_pContext = new Context();
			// The log goes into an in-memory stream so Logged() can attach it to failure messages;
			// the empty timestamp format keeps lines free of time text.
			m_pLog = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
			m_pContext->GetLog().SetTimestampFormat("");
			ASSERT_TRUE(m_pContext->GetLog().Open(m_pLog));
			m_pContext->InitialiseFileSystem();
			// Named mounts, so nothing lands beside the test program.
			m_pContext->GetFileSystem()->Mount(new CMountedPath((m_Root / "resources").c_str()), "resources", true);
			// Published client files land under this mount; the last test looks for them under
			// htdocs/resources/MyRes.
			m_pContext->GetFileSystem()->Mount(new CMountedPath((m_Root / "htdocs").c_str()), "htdocs", true);

			m_pServer = new CGTAServer(m_pContext);
			m_pManager = new CGTAServerManager(m_pServer, m_pServer->GetResourceMgr());
			m_pServer->SetManager(m_pManager);
			// The sink is set before any client is added or command run, so every packet the
			// server sends is recorded.
			m_pManager->SetEventSink(&m_Sink);
			// ConsoleCommand in the tests needs this console client.
			ASSERT_TRUE(m_pServer->CreateConsoleClient());
			// The tests call server-only members, so the manager must be the server variant, bound
			// to this server.
			m_pResourceMgr = dynamic_cast<CServerResourceMgr*>(m_pServer->GetResourceMgr());
			ASSERT_NE(nullptr, m_pResourceMgr);
			EXPECT_EQ(m_pServer, m_pResourceMgr->GetServer());
			// After the scan, the lower-case name finds the resource whose directory is MyRes.
			m_pResourceMgr->RefreshResources(false);
			m_pMyRes = m_pResourceMgr->FindResourceByName("myres");
			ASSERT_NE(nullptr, m_pMyRes) << Logged();

			// Slot 1 stays unjoined: packets to joined clients must skip it, and the ready-packet
			// test joins it.
			AddClient(0, true);
			AddClient(1, false);
			AddClient(2, true);
		}

		void TearDown() override
		{
			// The server goes first, as it was built on the context; the log stream is released
			// before the context that opened it is deleted.
			delete m_pServer;
			m_pLog = nullptr;
			delete m_pContext;
			fs::remove_all(m_Root);
		}

		void Write(const fs::path& relative, const std::string& text)
		{
			fs::path path = m_Root / relative;
			fs::create_directories(path.parent_path());
			std::ofstream(path, std::ios::binary) << text;
		}

		CNetMachine* AddClient(int slot, bool bJoined)
		{
			CNetMachine* pClient = m_pServer->NewMachine();
			pClient->SetIndex(slot);
			pClient->SetPeer(NetTest::PeerOf(slot));
			pClient->SetName(("Client" + std::to_string(slot)).c_str());
			pClient->SetJoined(bJoined);
			if (CGTAClient* pGTAClient = dynamic_cast<CGTAClient*>(pClient))
				pGTAClient->SetAnticheatPassed(true);
			m_pManager->GetNetMachines()->SetMachine((size_t)slot, pClient);
			// This drops the creator's reference; the returned pointer stays usable through the
			// reference the machine table keeps.
			pClient->Release();
			return pClient;
		}

		std::string Logged() const { return std::string((const char*)m_pLog->GetData(), m_pLog->GetLength()); }

		// The packets with the id sent so far, in order.
		std::vector<NetTest::tSent> SentWithId(uint32 id)
		{
			// Filters the sink's packets, keeping their order; tests clear the sink before an
			// action so only that action's packets are seen.
			std::vector<NetTest::tSent> sent;
			for (const NetTest::tSent& packet : m_Sink.Sent())
				if (packet.GetId() == id)
					sent.push_back(packet);
			return sent;
		}

		NetTest::tBytes Description(CResource* pResource)
		{
			// The bytes the resource writes about itself for clients; expected packet bodies are
			// built from these, so the tests do not fix the description format.
			Strong<CUnlimitedStream> pStream = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
			EXPECT_TRUE(pResource->WriteClientInfo(pStream));
			return NetTest::tBytes(pStream->GetData(), pStream->GetData() + pStream->GetLength());
		}

		// The packet went to the joined clients 0 and 2 only, reliable on channel 9.
		void ExpectToJoinedClients(const std::vector<NetTest::tSent>& sent, const NetTest::tBytes& body)
		{
			// Exactly two packets, slot 0 first and then slot 2; the unjoined slot 1 gets none.
			ASSERT_EQ(2u, sent.size());
			EXPECT_EQ(NetTest::PeerOf(0), sent[0].m_Peer);
			EXPECT_EQ(NetTest::PeerOf(2), sent[1].m_Peer);
			for (const NetTest::tSent& packet : sent)
			{
				EXPECT_EQ(body, packet.GetBody());
				EXPECT_EQ(9, packet.m_ucChannel);
				EXPECT_EQ(PACKET_PRIORITY_LOW, packet.m_Priority);
				EXPECT_EQ((uint32)PACKET_FLAG_RELIABLE, packet.m_uiFlags);
			}
		}

		std::vector<CNetObject*> Elements() const
		{
			std::vector<CNetObject*> elements;
			// Every slot up to capacity is visited and empty ones skipped, so the result is in
			// slot order.
			for (size_t slot = 0; slot < m_pManager->GetCapacity(); slot++)
				if (CNetObject* pObject = m_pManager->GetObjectAt(slot))
					elements.push_back(pObject);
			return elements;
		}

		fs::path m_Root;
		// Declared first: the server's teardown still sends through it.
		NetTest::CRecordingSink m_Sink;
		Context* m_pContext = nullptr;
		Strong<CUnlimitedStream> m_pLog;
		CGTAServer* m_pServer = nullptr;
		CGTAServerManager* m_pManager = nullptr;
		CServerResourceMgr* m_pResourceMgr = nullptr;
		CResource* m_pMyRes = nullptr;
	};
}

// Start and stop by direct call send nothing; the console commands send the start and stop packets
// to the joined clients.
TEST_F(ServerResourceMgrTest, ConsoleStartStopAndRestartAreToldToJoinedClients)
{
	// A start from a script (here: directly) tells nobody.
	ASSERT_TRUE(m_pMyRes->Start());
	EXPECT_TRUE(SentWithId(ToClient::PACKET_RESOURCES).empty());
	ASSERT_TRUE(m_pMyRes->Stop(false));
	EXPECT_TRUE(SentWithId(ToClient::PACKET_RESOURCE_STOPPED).empty());
	m_Sink.Sent().clear();

	// A start packet body is a 32-bit count of 1 followed by the description; the description is
	// taken before the start, so it must not change when the resource starts.
	NetTest::tBytes started = NetTest::U32(1);
	NetTest::tBytes description = Description(m_pMyRes);
	started.insert(started.end(), description.begin(), description.end());
	ASSERT_TRUE(m_pServer->ConsoleCommand("/start MYRES", nullptr, true));
	ASSERT_TRUE(m_pMyRes->IsStarted()) << Logged();
	ExpectToJoinedClients(SentWithId(ToClient::PACKET_RESOURCES), started);

	// The name key of the lower-cased name, whatever the spelling.
	m_Sink.Sent().clear();
	ASSERT_TRUE(m_pServer->ConsoleCommand("/stop myres", nullptr, true));
	ASSERT_FALSE(m_pMyRes->IsStarted());
	// The stop body is checked as fixed bytes: this constant is the key GetNameKey gives for
	// "MyRes".
	EXPECT_EQ(0x3744A8ADu, GetNameKey("MyRes"));
	ExpectToJoinedClients(SentWithId(ToClient::PACKET_RESOURCE_STOPPED), NetTest::U32(0x3744A8ADu));

	m_Sink.Sent().clear();
	ASSERT_TRUE(m_pServer->ConsoleCommand("/start MyRes", nullptr, true));
	// Cleared after the start so only the restart's packets remain; the restart sends a start
	// packet and no stopped packet.
	m_Sink.Sent().clear();
	ASSERT_TRUE(m_pServer->ConsoleCommand("/restart MyRes", nullptr, true));
	ExpectToJoinedClients(SentWithId(ToClient::PACKET_RESOURCES), started);
	EXPECT_TRUE(SentWithId(ToClient::PACKET_RESOURCE_STOPPED).empty());
}

TEST_F(ServerResourceMgrTest, ReadyPacketListsTheStartedResources)
{
	CResource* pOther = m_pResourceMgr->FindResourceByName("other");
	CResource* pThird = m_pResourceMgr->FindResourceByName("third");
	ASSERT_TRUE(pOther && pThird);
	ASSERT_TRUE(pThird->Start());
	ASSERT_TRUE(m_pMyRes->Start());

	// Table order, stopped resources left out.
	NetTest::tBytes expected = NetTest::U32(2);
	// The expected count of 2 matches third and MyRes, written in table order with other skipped.
	for (CResource* pResource : m_pResourceMgr->GetResources())
	{
		if (pResource == pOther)
			continue;
		NetTest::tBytes description = Description(pResource);
		expected.insert(expected.end(), description.begin(), description.end());
	}
	Strong<CUnlimitedStream> pStream = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
	ASSERT_TRUE(m_pResourceMgr->WriteAnnouncedResources(pStream));
	EXPECT_EQ(expected, NetTest::tBytes(pStream->GetData(), pStream->GetData() + pStream->GetLength()));

	// The client still joining gets the list with its ready packet.
	m_Sink.Sent().clear();
	// An empty ready packet from peer 1 on channel 0; RunJoinLine then processes the join, which
	// sends the resource list to that client alone.
	Strong<CMemoryStream> pEmpty = Strong<CMemoryStream>::Adopt(new CMemoryStream(nullptr, 0, STREAM_ACCESS_READ));
	m_pServer->ProcessPacket({ NetTest::PeerOf(1), 0 }, PACKET_READY, pEmpty);
	m_pServer->RunJoinLine();
	std::vector<NetTest::tSent> sent = SentWithId(PACKET_RESOURCES);
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(NetTest::PeerOf(1), sent[0].m_Peer);
	EXPECT_EQ(9, sent[0].m_ucChannel);
	EXPECT_EQ(expected, sent[0].GetBody());

	// With nothing started the list is empty.
	ASSERT_TRUE(pThird->Stop(false));
	ASSERT_TRUE(m_pMyRes->Stop(false));
	pStream = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
	ASSERT_TRUE(m_pResourceMgr->WriteAnnouncedResources(pStream));
	// With nothing started, the body is only a count of 0.
	EXPECT_EQ(NetTest::U32(0), NetTest::tBytes(pStream->GetData(), pStream->GetData() + pStream->GetLength()));
}

TEST_F(ServerResourceMgrTest, StoppingAResourceDestroysItsElementsOnly)
{
	ASSERT_TRUE(m_pMyRes->Start());
	// A blip the resource created, and one nobody owns (as a client's or spawnPlayer's).
	Strong<CNetObject> pBlip = Strong<CNetObject>::Adopt(m_pManager->Create(ELEMENT_TYPE_BLIP));
	// Owned by MyRes, this blip goes with the stop; pLoose has no resource and must survive it.
	pBlip->SetResource(m_pMyRes);
	ASSERT_TRUE(m_pManager->RegisterNetObject(pBlip));
	Strong<CNetObject> pLoose = Strong<CNetObject>::Adopt(m_pManager->Create(ELEMENT_TYPE_BLIP));
	ASSERT_TRUE(m_pManager->RegisterNetObject(pLoose));
	std::vector<int32> owned;
	for (CNetObject* pObject : Elements())
		if (pObject->GetResource() == m_pMyRes)
			owned.push_back(pObject->GetId());
	// The blip plus the two map vehicles.
	ASSERT_EQ(3u, owned.size());
	// Every client has every element.
	for (CNetObject* pObject : Elements())
		for (size_t slot : { 0, 1, 2 })
			pObject->SetCreatedFor(slot, true);
	// Cleared so the delete packets below come only from the stop.
	m_Sink.Sent().clear();

	ASSERT_TRUE(m_pServer->ConsoleCommand("/stop MyRes", nullptr, true));
	std::vector<CNetObject*> elements = Elements();
	ASSERT_EQ(1u, elements.size());
	EXPECT_EQ(pLoose.Get(), elements[0]);
	// The Strong reference keeps the blip object alive, so its registration can still be checked.
	EXPECT_FALSE(pBlip->IsRegistered());

	// Each client is told of each destruction, in one packet, when its
	// deletes are next sent.
	for (size_t slot : { 0, 1, 2 })
		m_pManager->SendPendingDeletes(m_pManager->GetNetMachines()->GetMachine(slot));
	std::map<tPeerHandle, std::vector<int32>> deleted;
	for (const NetTest::tSent& sent : m_Sink.Sent())
	{
		if (sent.GetId() != ToClient::PACKET_DELETE)
			continue;
		// A second delete packet to the same peer fails here: each client must get all its deletes
		// in one packet.
		EXPECT_TRUE(deleted[sent.m_Peer].empty());
		deleted[sent.m_Peer] = NetTest::DeleteIds(sent);
	}
	// Both sides are sorted, so the order of ids inside a packet does not matter.
	std::sort(owned.begin(), owned.end());
	// All three peers, including the unjoined slot 1, because every element was marked as created
	// for every slot.
	ASSERT_EQ(3u, deleted.size());
	for (int slot : { 0, 1, 2 })
	{
		std::vector<int32>& ids = deleted[NetTest::PeerOf(slot)];
		std::sort(ids.begin(), ids.end());
		EXPECT_EQ(owned, ids) << slot;
	}
}

TEST_F(ServerResourceMgrTest, ClientFilesArePublishedForTheHttpServer)
{
	const CResource::tClientFile& file = m_pMyRes->GetClientFiles().at(0);
	TString strPath;
	// A published file is requested by resource name plus the file's hash.
	std::string strRequest = "/resources/MyRes/" + file.m_strHash;
	ASSERT_TRUE(m_pResourceMgr->GetPublishedFiles().Find(strRequest.c_str(), strRequest.size(), strPath));
	EXPECT_TRUE(fs::exists(m_Root / "htdocs/resources/MyRes" / file.m_strHash));
	EXPECT_NE(nullptr, m_pServer->GetHttpServer());
	// The HTTP server exists but is not started in this test.
	EXPECT_FALSE(m_pServer->GetHttpServer()->IsStarted());
}
