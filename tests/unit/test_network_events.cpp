// Network events: the handler table (names, order, removal while triggering),
// reading packet 10 from clients (garbage included), and the Lua functions
// addNetworkHandler and removeNetworkHandler in a server.
#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <vector>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinStream.h"
#include "Multiplayer/NetGameResourceMgr.h"
#include "Multiplayer/NetworkEvents.h"
#include "ServerScripts.h"

using namespace Tavrin3D;
using namespace ServerTest;
using NetTest::tBytes;
using NetTest::U8;
using NetTest::U32;
using NetTest::I32;

namespace
{
	// A native handler that runs a function and counts its own destruction.
	class CTestHandler : public CNetworkHandler
	{
	public:
		// `piDestroyed` may be null, and then destruction goes uncounted. The tests pass each
		// handler to the table with new and never delete it, so the counter is how a test sees
		// when the table deletes one.
		CTestHandler(std::function<void(CBaseObject*, const TChar*, const CArgumentArray&)> fn, int* piDestroyed = nullptr)
			: m_fn(std::move(fn)), m_piDestroyed(piDestroyed) {}
		~CTestHandler() override
		{
			if (m_piDestroyed)
				(*m_piDestroyed)++;
		}
		// Hands the client, the name as passed to Trigger, and the arguments unchanged to the
		// stored function.
		void Execute(CBaseObject* pClient, const TChar* szName, const CArgumentArray& arguments) override
		{
			m_fn(pClient, szName, arguments);
		}

	private:
		std::function<void(CBaseObject*, const TChar*, const CArgumentArray&)> m_fn;
		int* m_piDestroyed;
	};

	// Resources are only compared by address here.
	CResource* const RESOURCE_A = reinterpret_cast<CResource*>(0x100);
	// A second distinct address, so that removal by resource can tell two owners apart; neither
	// pointer is ever dereferenced.
	CResource* const RESOURCE_B = reinterpret_cast<CResource*>(0x200);

	class NetworkHandlersTest : public ::testing::Test
	{
	protected:
		// The handler records "label:name", where name is the one given to Trigger rather than the
		// registered one. So "B" registered as "chat" but triggered as "CHAT" records "B:CHAT".
		CTestHandler* Recorder(const std::string& label, int* piDestroyed = nullptr)
		{
			return new CTestHandler([this, label](CBaseObject*, const TChar* szName, const CArgumentArray&)
			{
				m_Ran.push_back(label + ":" + szName);
			}, piDestroyed);
		}

		// Each test gets its own empty table, and `m_Ran` collects what the recorders saw.
		CNetworkHandlers m_Handlers{ nullptr };
		CArgumentArray m_NoArguments;
		std::vector<std::string> m_Ran;
	};
}

// Matching ignores case but needs the whole name, and handlers run newest first.
TEST_F(NetworkHandlersTest, NamesIgnoreCaseAndTheNewestHandlerRunsFirst)
{
	m_Handlers.AddHandler(Recorder("A"), "Chat", RESOURCE_A);
	m_Handlers.AddHandler(Recorder("B"), "chat", RESOURCE_B);
	m_Handlers.AddHandler(Recorder("other"), "Chats", RESOURCE_A);

	// "Chat" and "chat" both match "CHAT", but "Chats" does not, so Trigger reports the 2 handlers
	// it ran.
	EXPECT_EQ(2u, m_Handlers.Trigger(nullptr, "CHAT", m_NoArguments));
	EXPECT_EQ((std::vector<std::string>{ "B:CHAT", "A:CHAT" }), m_Ran);
	// A prefix of a bound name matches nothing.
	EXPECT_EQ(0u, m_Handlers.Trigger(nullptr, "cha", m_NoArguments));
	EXPECT_EQ(2u, m_Handlers.GetCount("cHaT"));
}

TEST_F(NetworkHandlersTest, RemovingByNameAndByResource)
{
	m_Handlers.AddHandler(Recorder("A1"), "ping", RESOURCE_A);
	m_Handlers.AddHandler(Recorder("B1"), "ping", RESOURCE_B);
	m_Handlers.AddHandler(Recorder("A2"), "pong", RESOURCE_A);
	m_Handlers.AddHandler(Recorder("B2"), "pong", RESOURCE_B);

	// A resource's handlers of one name only.
	EXPECT_EQ(1u, m_Handlers.RemoveHandlers("PING", 4, RESOURCE_A));
	// The 4 is the name's length. A1 went in the previous call, so this call finds nothing of
	// RESOURCE_A under "ping".
	EXPECT_EQ(0u, m_Handlers.RemoveHandlers("ping", 4, RESOURCE_A));
	EXPECT_EQ(0u, m_Handlers.RemoveHandlers("nothing", 7, nullptr));
	// A null resource is no wildcard for a stopping resource's removal.
	EXPECT_EQ(0u, m_Handlers.RemoveHandlers(nullptr));
	// B1, A2 and B2 remain.
	EXPECT_EQ(3u, m_Handlers.GetCount());
	// Every handler of the resource.
	EXPECT_EQ(2u, m_Handlers.RemoveHandlers(RESOURCE_B));
	m_Handlers.Trigger(nullptr, "ping", m_NoArguments);
	m_Handlers.Trigger(nullptr, "pong", m_NoArguments);
	// After B's two handlers went, "ping" has no handler left and "pong" has only A2.
	EXPECT_EQ((std::vector<std::string>{ "A2:pong" }), m_Ran);
	// Without a resource: every handler of the name.
	m_Handlers.AddHandler(Recorder("B3"), "pong", RESOURCE_B);
	// With a null resource, removal by name ignores the owner, so it takes A2 and B3.
	EXPECT_EQ(2u, m_Handlers.RemoveHandlers("pong", 4, nullptr));
	EXPECT_EQ(0u, m_Handlers.GetCount());
}

// Removal during a trigger hides a handler at once but defers deleting it until the outermost
// Trigger returns.
TEST_F(NetworkHandlersTest, HandlerRemovingItselfGoesWhenTheOutermostTriggerEnds)
{
	int iDestroyed = 0;
	int iRuns = 0;
	// "later" shares the destruction counter, so a count of 2 at the end means both handlers were
	// deleted.
	m_Handlers.AddHandler(Recorder("later", &iDestroyed), "later", RESOURCE_B);
	m_Handlers.AddHandler(new CTestHandler([&](CBaseObject*, const TChar*, const CArgumentArray&)
	{
		iRuns++;
		// Removes itself, then triggers its own name and another one: neither
		// runs it again, and nothing is deleted under the running trigger.
		EXPECT_EQ(1u, m_Handlers.RemoveHandlers("self", 4, RESOURCE_A));
		EXPECT_EQ(1u, m_Handlers.RemoveHandlers(RESOURCE_B));
		EXPECT_EQ(0u, m_Handlers.Trigger(nullptr, "self", m_NoArguments));
		EXPECT_EQ(0u, m_Handlers.Trigger(nullptr, "later", m_NoArguments));
		// Both handlers are removed but still alive while the outer Trigger is on the stack.
		EXPECT_EQ(0, iDestroyed);
		EXPECT_TRUE(m_Handlers.IsIterating());
	}, &iDestroyed), "self", RESOURCE_A);

	// The outer Trigger still reports the one handler it ran before that handler removed itself.
	EXPECT_EQ(1u, m_Handlers.Trigger(nullptr, "self", m_NoArguments));
	EXPECT_EQ(1, iRuns);
	EXPECT_EQ(2, iDestroyed);
	EXPECT_FALSE(m_Handlers.IsIterating());
	EXPECT_EQ(0u, m_Handlers.Trigger(nullptr, "self", m_NoArguments));
	// The "self" handler is not a recorder, and "later" never ran, so nothing was recorded.
	EXPECT_TRUE(m_Ran.empty());
}

// A handler added while a trigger runs is not run by that trigger, even when 64 additions grow the
// table.
TEST_F(NetworkHandlersTest, HandlerAddedDuringATriggerRunsFromTheNextOne)
{
	bool bAdded = false;
	m_Handlers.AddHandler(new CTestHandler([&](CBaseObject*, const TChar*, const CArgumentArray&)
	{
		m_Ran.push_back("adder");
		if (!bAdded)
		{
			bAdded = true;
			// Enough handlers to make any table reorganise itself.
			for (int i = 0; i < 64; i++)
				m_Handlers.AddHandler(Recorder("new" + std::to_string(i)), i ? "filler" : "event", RESOURCE_A);
		}
	}), "event", RESOURCE_A);

	// new0, registered under "event" during this trigger, does not run in it.
	EXPECT_EQ(1u, m_Handlers.Trigger(nullptr, "event", m_NoArguments));
	EXPECT_EQ((std::vector<std::string>{ "adder" }), m_Ran);
	m_Ran.clear();
	// new0 is now the newest "event" handler, so it runs first. The 63 "filler" handlers do not
	// match.
	EXPECT_EQ(2u, m_Handlers.Trigger(nullptr, "event", m_NoArguments));
	EXPECT_EQ((std::vector<std::string>{ "new0:event", "adder" }), m_Ran);
}

// Packet 10 from a client, read by the handler table.

namespace
{
	// Logs go to an in-memory stream so tests can search the text. One handler, "known", has no
	// owning resource and records its arguments joined by spaces, along with the client.
	class NetworkEventPacketTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			m_pContext = new Context();
			m_pLog = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
			m_pContext->GetLog().SetTimestampFormat("");
			ASSERT_TRUE(m_pContext->GetLog().Open(m_pLog));
			m_Handlers.AddHandler(new CTestHandler([this](CBaseObject* pClient, const TChar*, const CArgumentArray& arguments)
			{
				std::string text;
				for (size_t i = 0; i < arguments.GetCount(); i++)
					text += (i ? " " : "") + Describe(arguments.Get(i));
				m_Ran.push_back(text);
				m_pLastClient = pClient;
			}), "known", nullptr);
		}

		void TearDown() override
		{
			m_pLog = nullptr;
			delete m_pContext;
		}

		// The stream is given only `body.size()` bytes, so the appended zero lies past its end. It
		// also keeps the buffer non-empty when the body is empty. The result is false for every
		// garbage or unbound case below and true when a handler ran.
		bool Receive(const tBytes& body, CBaseObject* pClient = nullptr)
		{
			tBytes copy = body;
			copy.push_back(0);
			Strong<CMemoryStream> pStream = Strong<CMemoryStream>::Adopt(new CMemoryStream(copy.data(), body.size(), STREAM_ACCESS_READ));
			return m_Handlers.ReceiveNetworkEvent(pClient, pStream, &m_World.m_Manager);
		}

		// Returns the whole log. Callers take a substring from a length they noted earlier to see
		// only the new output.
		std::string Logged() const { return std::string((const char*)m_pLog->GetData(), m_pLog->GetLength()); }

		Context* m_pContext = nullptr;
		Strong<CUnlimitedStream> m_pLog;
		NetTest::CNetWorld m_World;
		CNetworkHandlers m_Handlers{ nullptr };
		std::vector<std::string> m_Ran;
		CBaseObject* m_pLastClient = nullptr;
	};

	// Builds the wire form of a name or string argument as `CBinaryWriter` writes it. The same
	// bytes serve for event names and string arguments.
	tBytes Name(const std::string& name)
	{
		tBytes bytes;
		CUnlimitedStream stream;
		CBinaryWriter(&stream).WriteString(name);
		return tBytes(stream.GetData(), stream.GetData() + stream.GetLength());
	}
}

TEST_F(NetworkEventPacketTest, ArgumentsReachTheHandlersWithNetworkedObjectsResolved)
{
	NetTest::CTestObject* pObject = new NetTest::CTestObject(&m_World.m_Manager);
	ASSERT_TRUE(m_World.m_Manager.RegisterNetObject(pObject));
	CNetMachine* pClient = m_World.AddClient(2);

	// "KNOWN" with a string, an integer, a networked object and an id nobody has.
	tBytes body = Concat({ Name("KNOWN"), U8(4), U8(ARGUMENT_STRING), Name("hi"), U8(ARGUMENT_INTEGER), I32(-7),
		U8(ARGUMENT_NETOBJECT), I32(pObject->GetId()), U8(ARGUMENT_NETOBJECT), I32(999) });
	// The client passed to Receive is the one the handler gets.
	EXPECT_TRUE(Receive(body, pClient));
	ASSERT_EQ(1u, m_Ran.size());
	// The registered object and the id 999 that no object has are both described as "object".
	EXPECT_EQ("hi -7 object object", m_Ran[0]);
	EXPECT_EQ(pClient, m_pLastClient);

	// A body that ends after the name holds no arguments.
	m_Ran.clear();
	// With no count byte after the name, the handler still runs with zero arguments, so the joined
	// text is empty.
	EXPECT_TRUE(Receive(Name("known")));
	EXPECT_EQ((std::vector<std::string>{ "" }), m_Ran);
	// Drops the test's own reference after registration.
	pObject->Release();
}

TEST_F(NetworkEventPacketTest, GarbageIsDroppedWithTheRightWord)
{
	struct tCase
	{
		const char* m_szCase;
		tBytes m_Body;
		const char* m_szLogged;   // null: nothing is logged
	};
	tBytes sixByteLength = { 0x80, 0x80, 0x80, 0x80, 0x80, 0x01 };
	tBytes hugeLength = { 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'k' };
	// While the name cannot be read, nothing is logged. Once the name is read, a failure in the
	// arguments is logged with that name, and an unbound name is logged separately.
	const tCase cases[] =
	{
		{ "empty body", {}, nullptr },
		{ "length prefix of six bytes", sixByteLength, nullptr },
		{ "length beyond the body", hugeLength, nullptr },
		{ "name cut short", Concat({ U8(5), Bytes("kno") }), nullptr },
		{ "too few arguments", Concat({ Name("known"), U8(3), U8(ARGUMENT_INTEGER), I32(1) }),
			"Failed to read network arguments for network event known." },
		{ "unknown tag", Concat({ Name("known"), U8(1), U8(200) }),
			"Failed to read network arguments for network event known." },
		{ "string longer than the body", Concat({ Name("known"), U8(1), U8(ARGUMENT_STRING), tBytes{ 0xFF, 0xFF, 0x03 } }),
			"Failed to read network arguments for network event known." },
		{ "nested too deep", [] { tBytes b = Name("known"); for (int i = 0; i < 200; i++) { b.push_back(1); b.push_back(ARGUMENT_ARRAY); } b.push_back(0); return b; }(),
			"Failed to read network arguments for network event known." },
		{ "unbound name", Concat({ Name("Nobody"), U8(0) }), "Network event Nobody not bound serverside" },
	};
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.m_szCase);
		// Noting the log's length first limits each check to what this case wrote.
		size_t before = m_pLog->GetLength();
		// In every case Receive fails and no handler runs.
		EXPECT_FALSE(Receive(c.m_Body));
		EXPECT_TRUE(m_Ran.empty());
		std::string logged = Logged().substr(before);
		if (c.m_szLogged)
			EXPECT_NE(std::string::npos, logged.find(c.m_szLogged)) << logged;
		else
			EXPECT_EQ("", logged);
	}
}

TEST_F(NetworkEventPacketTest, NameEndsAtItsFirstZeroByte)
{
	// A client that counts the terminator in the name's length, or sends bytes
	// after it, still names the event before the zero byte.
	const std::string names[] = { std::string("known\0", 6), std::string("KNOWN\0junk", 10) };
	for (const std::string& name : names)
	{
		SCOPED_TRACE(name.size());
		m_Ran.clear();
		// Both names reach the "known" handler: the first counts the terminator in its length, and
		// the second has other letter case and trailing bytes.
		EXPECT_TRUE(Receive(Concat({ Name(name), U8(1), U8(ARGUMENT_INTEGER), I32(3) })));
		EXPECT_EQ((std::vector<std::string>{ "3" }), m_Ran);
	}
	// Neither name was reported as unbound.
	EXPECT_EQ(std::string::npos, Logged().find("not bound")) << Logged();

	// Removal by a name with a length reads it the same way.
	EXPECT_EQ(1u, m_Handlers.RemoveHandlers("known\0x", 7, nullptr));
	EXPECT_EQ(0u, m_Handlers.GetCount());
}

// A nested Receive for a name whose handlers went during the enclosing trigger is treated as
// unbound: it is logged, and the removed handler never runs.
TEST_F(NetworkEventPacketTest, EventWhoseHandlersWentDuringAnEnclosingTriggerIsUnbound)
{
	m_Handlers.AddHandler(new CTestHandler([this](CBaseObject*, const TChar*, const CArgumentArray&)
	{
		m_Handlers.RemoveHandlers("gone", 4, nullptr);
		EXPECT_FALSE(Receive(Concat({ Name("gone"), U8(0) })));
	}), "outer", nullptr);
	m_Handlers.AddHandler(new CTestHandler([](CBaseObject*, const TChar*, const CArgumentArray&) { ADD_FAILURE(); }), "gone", nullptr);
	// Only the "outer" handler matches, and the outer Receive succeeds even though the nested one
	// failed.
	EXPECT_TRUE(Receive(Concat({ Name("outer"), U8(0) })));
	EXPECT_NE(std::string::npos, Logged().find("Network event gone not bound serverside")) << Logged();
}

TEST(NetworkEventWrite, BodyRoundTripsAndUnwritableListsAreRefused)
{
	CArgumentArray arguments;
	arguments.AddString("skip");
	arguments.AddNumber(5);
	arguments.AddString("x");
	CUnlimitedStream stream;
	// "Ev" has length 2. The trailing 1 leaves out "skip", the first argument: the expected body
	// holds the count 2, then 5 as an integer, then "x".
	ASSERT_TRUE(CNetworkHandlers::WriteNetworkEvent(&stream, "Ev", 2, arguments, 1));
	tBytes expected = Concat({ Name("Ev"), U8(2), U8(ARGUMENT_INTEGER), I32(5), U8(ARGUMENT_STRING), Name("x") });
	EXPECT_EQ(expected, tBytes(stream.GetData(), stream.GetData() + stream.GetLength()));

	// 256 arguments do not fit the count byte: nothing is written.
	CArgumentArray many;
	for (int i = 0; i < 256; i++)
		many.AddNumber(i);
	CUnlimitedStream refused;
	EXPECT_FALSE(CNetworkHandlers::WriteNetworkEvent(&refused, "Ev", 2, many));
	EXPECT_EQ(0u, refused.GetLength());
}

// The Lua functions in a server: the client comes first, and resources own their handlers.

namespace
{
	class NetworkEventScriptTest : public CServerScriptTest
	{
	protected:
		void SetUp() override
		{
			CServerScriptTest::SetUp();
			m_pHandlers = m_pServer->GetNetworkHandlers();
			ASSERT_NE(nullptr, m_pHandlers);
			// The tests below run on the server's own table, which must report itself as server
			// side.
			ASSERT_TRUE(m_pHandlers->IsServerSide());
		}

		CNetworkHandlers* m_pHandlers = nullptr;
	};

	// The count byte is passed apart from the argument bytes, so callers must keep the two in
	// agreement.
	tBytes EventPacket(const std::string& name, std::initializer_list<tBytes> arguments, uint8 count)
	{
		tBytes body = Name(name);
		body.push_back(count);
		for (const tBytes& argument : arguments)
			body.insert(body.end(), argument.begin(), argument.end());
		return body;
	}
}

TEST_F(NetworkEventScriptTest, ScriptHandlersGetTheClientThenTheArguments)
{
	AddClient(3, "Bob");
	CResource* pResource = StartResource("events",
		"addNetworkHandler(\"Greet\", function(...) record(\"first\", ...) end)\n"
		"record(addNetworkHandler(\"greet\", function(...) record(\"second\", ...) end))\n");
	ASSERT_NE(nullptr, pResource) << Logged();
	// Only the second addNetworkHandler is recorded, and it returned true.
	EXPECT_EQ((std::vector<std::string>{ "true" }), Take());

	Receive(3, PACKET_NETWORK_EVENT, EventPacket("GREET", { Concat({ U8(ARGUMENT_STRING), Name("hello") }), Concat({ U8(ARGUMENT_INTEGER), I32(42) }) }, 2));
	// The handler added second runs first, and each handler gets the client before the packet's
	// arguments.
	EXPECT_EQ((std::vector<std::string>{ "second Client:Bob hello 42", "first Client:Bob hello 42" }), Take());

	// Removal answers whether something of the caller's matched.
	ASSERT_TRUE(Run(pResource, "record(removeNetworkHandler(\"GREET\"), removeNetworkHandler(\"greet\"), removeNetworkHandler(\"none\"))"));
	// "GREET" removes both of this resource's handlers because names ignore case. That leaves
	// nothing for "greet" and "none", giving true false false.
	EXPECT_EQ((std::vector<std::string>{ "true false false" }), Take());
	Receive(3, PACKET_NETWORK_EVENT, EventPacket("greet", {}, 0));
	EXPECT_TRUE(Take().empty());
	// With no handler left, the server logs the event as unbound.
	EXPECT_NE(std::string::npos, Logged().find("Network event greet not bound serverside"));
}

TEST_F(NetworkEventScriptTest, ResourcesOwnTheirHandlers)
{
	AddClient(0, "Ann");
	CResource* pOwner = StartResource("owner", "addNetworkHandler(\"ev\", function(client) record(\"owner\") end)\n");
	// Another resource's removal matches only its own handlers, so it returns false.
	CResource* pOther = StartResource("other", "record(removeNetworkHandler(\"ev\"))\n");
	ASSERT_NE(nullptr, pOwner) << Logged();
	ASSERT_NE(nullptr, pOther) << Logged();
	// Another resource cannot remove them.
	EXPECT_EQ((std::vector<std::string>{ "false" }), Take());
	EXPECT_EQ(1u, m_pHandlers->GetCount("ev"));
	// A stopping resource takes them with it.
	pOwner->Stop(false);
	EXPECT_EQ(0u, m_pHandlers->GetCount());
	Receive(0, PACKET_NETWORK_EVENT, EventPacket("ev", {}, 0));
	EXPECT_TRUE(Take().empty());
}

TEST_F(NetworkEventScriptTest, ResourceStoppedInsideAHandler)
{
	AddClient(0, "Ann");
	// The victim's handler was added first, so it would run second.
	CResource* pVictim = StartResource("victim",
		"addNetworkHandler(\"ev\", function(client) record(\"victim ran\") end)\n");
	CResource* pStopper = StartResource("stopper",
		"addNetworkHandler(\"ev\", function(client)\n"
		"  record(\"stopper\")\n"
		"  consoleCommand(\"/stop victim\")\n"
		"  consoleCommand(\"/stop stopper\")\n"
		"end)\n");
	ASSERT_NE(nullptr, pVictim) << Logged();
	ASSERT_NE(nullptr, pStopper) << Logged();
	// Both resources stay referenced for the rest of the test, across their stops.
	Strong<CResource> pHoldVictim(pVictim), pHoldStopper(pStopper);
	// Console commands from scripts need the privilege.
	pStopper->SetPrivileged(true);

	Receive(0, PACKET_NETWORK_EVENT, EventPacket("ev", {}, 0));
	// The victim's handler does not run once its resource is stopped during the trigger.
	EXPECT_EQ((std::vector<std::string>{ "stopper" }), Take());
	EXPECT_FALSE(pVictim->IsStarted());
	// The stopper stops once its own script has returned.
	m_pServer->GetResourceMgr()->RunQueuedStops();
	EXPECT_FALSE(pStopper->IsStarted());
	// Neither stopped resource leaves a handler behind.
	EXPECT_EQ(0u, m_pHandlers->GetCount());
}
