// The script API of clients and elements, driven from Lua scripts (and, where a
// script cannot reach, through the call state) against a server-mode manager
// whose transport records what it is given.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "NetRecording.h"
#include "Engine/TavrinContext.h"
#include "Engine/TavrinDefines.h"
#include "LuaScripting/LuaScripting.h"
#include "Multiplayer/NetObjectAPI.h"

using namespace Tavrin3D;
using namespace NetTest;

namespace
{
	// A transport that also remembers disconnections and knows one peer's ping.
	class CPeerNetSystem : public CRecordingNetSystem
	{
	public:
		// The recording base is handed the sink, so this transport records sends in the same way
		// as the stock one.
		explicit CPeerNetSystem(CNetEvents* pSink) : CRecordingNetSystem(pSink) {}

		// A disconnection is only recorded, in call order. ClientConnection checks the one entry's
		// peer, and checks that its data is 13.
		void Disconnect(tPeerHandle peer, uint32 data) override { m_Disconnected.push_back({ peer, data }); }
		// Only the peer of slot 0 has a known ping, 42. Any other peer gets all bits set, and
		// ClientConnection expects that value to reach scripts as -1.
		uint32 GetLastPing(tPeerHandle peer) override { return peer == PeerOf(0) ? 42 : 0xFFFFFFFFu; }

		std::vector<std::pair<tPeerHandle, uint32>> m_Disconnected;
	};

	// The sink's transport is swapped for a CPeerNetSystem, so tests can also see disconnections.
	class CPeerSink : public CRecordingSink
	{
	public:
		CPeerSink()
		{
			// The transport the base made is deleted first. All three pointers are then set to one
			// new object, so Sent() and m_pPeers read the same records.
			delete m_pNetSystem;
			m_pNetSystem = m_pRecorder = m_pPeers = new CPeerNetSystem(this);
		}

		// A typed view of the shared transport, used to reach m_Disconnected.
		CPeerNetSystem* m_pPeers;
	};

	// Joins byte pieces in the order given. The data tests use it to build a type tag followed by
	// a value; for example, Cat({ U8(ARGUMENT_INTEGER), I32(5) }) is the tag byte and then the I32
	// bytes of 5.
	tBytes Cat(std::initializer_list<tBytes> parts)
	{
		tBytes bytes;
		for (const tBytes& part : parts)
			bytes.insert(bytes.end(), part.begin(), part.end());
		return bytes;
	}

	// A short text naming the kind and value of an argument.
	std::string Describe(CArgument* pArgument)
	{
		// A missing argument reads "none", which keeps it apart from an explicit nil.
		if (!pArgument)
			return "none";
		switch (pArgument->GetType())
		{
		case ARGUMENT_NIL: return "nil";
		case ARGUMENT_UNDEFINED: return "undefined";
		case ARGUMENT_BOOLEAN: return pArgument->ToBoolean() ? "bool:true" : "bool:false";
		case ARGUMENT_INTEGER:
		// Both integer widths are widened to int64 before printing, so an id of 1 reads "int:1".
		case ARGUMENT_LONGINTEGER: { int64 i = 0; pArgument->ToNumber(i); return "int:" + std::to_string(i); }
		case ARGUMENT_FLOAT:
		// %g drops trailing zeros, so 2.5 prints as "double:2.5" and 50 prints as "double:50", as
		// the data and distance tests expect.
		case ARGUMENT_DOUBLE: { double d = 0; pArgument->ToNumber(d); char sz[64]; snprintf(sz, sizeof(sz), "double:%g", d); return sz; }
		case ARGUMENT_STRING: return std::string("string:") + pArgument->ToString();
		case ARGUMENT_NETOBJECT:
		{
			CNetObject* pObject = static_cast<CArgumentNetObject*>(pArgument)->GetNetObject();
			// An element prints its id, and that id is -1 while the element is unregistered (see
			// ElementLookups).
			return pObject ? "element:" + std::to_string(pObject->GetId()) : "element:none";
		}
		case ARGUMENT_OBJECT:
		{
			// Only machines are told apart by dynamic_cast. A client prints its slot index, and
			// the console prints 255. Any other object prints just "object".
			CNetMachine* pMachine = dynamic_cast<CNetMachine*>(pArgument->ToObject());
			return pMachine ? "client:" + std::to_string(pMachine->GetIndex()) : "object";
		}
		case ARGUMENT_VECTOR3D:
		{
			CVector3D vec;
			pArgument->ToVector3D(vec);
			char sz[96];
			snprintf(sz, sizeof(sz), "vec3:%g,%g,%g", vec.x, vec.y, vec.z);
			return sz;
		}
		case ARGUMENT_ARRAY:
		{
			CArgumentArray* pArray = static_cast<CArgumentArray*>(pArgument);
			std::string text = "[";
			// Items are described recursively and joined by commas, for example
			// "[client:0,client:3]".
			for (size_t i = 0; i < pArray->GetCount(); i++)
				text += (i ? "," : "") + Describe(pArray->Get(i));
			return text + "]";
		}
		// Any type without its own case prints its numeric tag, so a new kind still shows up in a
		// failed expectation.
		default: return "tag:" + std::to_string(pArgument->GetType());
		}
	}

	// record(...): one entry per call, the arguments described and joined by spaces.
	bool NativeRecord(CNativeState* pState, int, void* pUser)
	{
		// Each argument is described and the descriptions are joined with single spaces. A call
		// with no arguments records an empty string.
		std::string text;
		for (size_t i = 0; i < pState->GetArgumentCount(); i++)
			text += (i ? " " : "") + Describe(pState->GetArgument(i));
		// pUser is the fixture's m_Recorded, as bound when "record" is registered in SetUp.
		static_cast<std::vector<std::string>*>(pUser)->push_back(text);
		return true;
	}

	// newElement(kind): an element not yet registered; kind 0 has a position, kind 1 no transform.
	bool NativeNewElement(CNativeState* pState, int, void* pUser)
	{
		int32 iKind = 0;
		// A non-numeric kind fails the call. The call state keeps the error that Lua raises.
		if (!pState->CheckNumber(0, iKind))
			return false;
		CNetObjectMgr* pManager = static_cast<CNetObjectMgr*>(pUser);
		// Any kind other than 0 makes a plain CNetObject of type 1. Kind 0 makes a CTestObject,
		// whose type is left to its own constructor. Neither kind is registered here.
		CNetObject* pObject = iKind == 0 ? new CTestObject(pManager) : new CNetObject(pManager, 1);
		pState->ReturnObject(pObject);
		// The reference taken by new is dropped once the object has been handed to the call state.
		// The same pattern appears in NativeVec3Construct and Register.
		pObject->Release();
		return true;
	}

	// A minimal Vec3 class, so that vector results reach scripts as objects.
	bool NativeVec3Construct(CNativeState* pState, int, void* pUser)
	{
		CObjectValue<CVector3D>* pVec = new CObjectValue<CVector3D>();
		// pUser is the Vec3 class itself, bound in SetUp, so each new value reaches scripts as a
		// Vec3 object.
		pVec->SetReflectedClass(static_cast<ReflectedClass*>(pUser));
		pState->ReturnObject(pVec);
		pVec->Release();
		return true;
	}

	// A linear search by name. It returns nullptr when nothing matches, and some callers
	// dereference the result without checking.
	ReflectedProperty* FindProperty(ReflectedClass* pClass, const char* szName)
	{
		for (ReflectedProperty* pProperty : pClass->m_Properties)
			if (strcmp(pProperty->GetName(), szName) == 0)
				return pProperty;
		return nullptr;
	}

	ReflectedFunction* FindFunction(const std::vector<ReflectedFunction*>& functions, const char* szName)
	{
		for (ReflectedFunction* pFunction : functions)
			if (strcmp(pFunction->m_Function.GetName(), szName) == 0)
				return pFunction;
		return nullptr;
	}

	// Searches only the global namespace's classes, which is where RegisterNetObjectFunctions and
	// SetUp put theirs.
	ReflectedClass* FindClass(CScripting* pScripting, const char* szName)
	{
		for (ReflectedClass* pClass : pScripting->m_Global.m_Classes)
			if (strcmp(pClass->GetName(), szName) == 0)
				return pClass;
		return nullptr;
	}

	// The context is made before and destroyed after everything else of a test.
	struct tContextHolder
	{
		// This holder is the fixture's first member. Members are built in declaration order and
		// destroyed in reverse, so the context outlives the sink, the manager and the scripting
		// registry.
		Context* m_pContext = new Context();
		~tContextHolder() { delete m_pContext; }
	};

	class NetObjectAPITest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			// The sink is attached before anything is registered. ElementLookups shows that
			// without a transport a registered object gets no id.
			m_Manager.SetEventSink(&m_Sink);
			CNetMachine* pConsole = new CNetMachine(&m_Manager);
			// The console sits in slot CONSOLE_INDEX, which scripts see as client 255. Both
			// getConsole() and localClient return it, but getClient(255) returns nil.
			pConsole->SetIndex(CNetMachine::CONSOLE_INDEX);
			pConsole->SetName("Console");
			pConsole->SetConsole(true);
			pConsole->SetAdministrator(true);
			pConsole->SetJoined(true);
			m_Manager.GetNetMachines()->SetMachine(CNetMachine::CONSOLE_INDEX, pConsole);
			pConsole->Release();

			// Every native and class must be registered before the VM is created, because
			// DefineClasses publishes what the registry holds at that moment.
			RegisterNetObjectFunctions(m_pScripting, &m_Manager);
			ReflectedNamespace& global = m_pScripting->m_Global;
			global.RegisterFunction("record", "*", NativeRecord, &m_Recorded);
			global.RegisterFunction("newElement", "i", NativeNewElement, &m_Manager);
			ReflectedClass* pVec3 = global.NewClass("Vec3", nullptr);
			pVec3->RegisterConstructor("", NativeVec3Construct, pVec3);
			// The defines supply INVALID_NETWORK_ID and INVALID_CLIENT_ID to scripts;
			// ConstantsAndClasses reads both as -1.
			DefineNetObjectConstants(&m_Defines);
			m_pScripting->m_pDefineHandlers = &m_Defines;

			m_pVM = CLuaScripting::Create(m_pScripting);
			ASSERT_NE(nullptr, m_pVM);
			ASSERT_TRUE(m_pVM->DefineClasses());
			m_pEnvironment = static_cast<CLuaScriptEnvironment*>(m_pVM->CreateEnvironment("test"));
			// try calls f under pcall. It returns 'ok' on success and the raw error value on
			// failure, so tests can record error texts as plain strings.
			ASSERT_TRUE(Run("function try(f, ...) local ok, e = pcall(f, ...) if ok then return 'ok' end return e end"));
		}

		void TearDown() override
		{
			// The environment is destroyed while the registry it was built from still exists.
			if (m_pEnvironment)
				m_pEnvironment->Destroy();
			delete m_pScripting;
			// The manager is a member and is destroyed after TearDown. Clearing its class pointers
			// here leaves it nothing pointing into the registry that was just deleted.
			m_Manager.SetScriptClasses(nullptr, nullptr, nullptr);
		}

		bool Run(const std::string& code)
		{
			// The stream is built over a mutable buffer, so the code is copied. The copy lives
			// until DoFile returns. "test.lua" is the chunk name that appears in Lua's error
			// locations, as in "test.lua:3:".
			std::string copy = code;
			Strong<CMemoryStream> pStream = Strong<CMemoryStream>::Adopt(new CMemoryStream(&copy[0], copy.size(), STREAM_ACCESS_READ));
			return m_pEnvironment->DoFile(pStream, "test.lua");
		}

		// Runs the code and returns what it handed to record.
		std::vector<std::string> Recorded(const std::string& code)
		{
			// Records from an earlier run are cleared first. A failed run is reported together
			// with its code, and whatever was recorded before the failure is still returned.
			m_Recorded.clear();
			EXPECT_TRUE(Run(code)) << code;
			return m_Recorded;
		}

		std::string Record1(const std::string& code)
		{
			std::vector<std::string> recorded = Recorded(code);
			// Any count other than one gives a text naming the count, so a mismatch shows how many
			// records were made.
			return recorded.size() == 1 ? recorded[0] : "<" + std::to_string(recorded.size()) + " records>";
		}

		CNetMachine* AddClient(int slot, bool bJoined = true, const char* szName = "Client")
		{
			CNetMachine* pMachine = new CNetMachine(&m_Manager);
			pMachine->SetIndex(slot);
			// The peer comes from PeerOf(slot). This matches the peers the recording transport is
			// checked against and the one peer that CPeerNetSystem gives a ping.
			pMachine->SetPeer(PeerOf(slot));
			pMachine->SetName(szName);
			pMachine->SetJoined(bJoined);
			m_Manager.GetNetMachines()->SetMachine((size_t)slot, pMachine);
			pMachine->Release();
			// The fixture's reference is released once the slot holds the machine. Tests use the
			// returned pointer only while the machine stays in its slot.
			return pMachine;
		}

		// What the server does when a client leaves: the slot is emptied.
		void RemoveClient(int slot)
		{
			CNetMachine* pMachine = m_Manager.GetNetMachines()->GetMachine((size_t)slot);
			// The manager is told first, while the machine still has its index and peer. Only then
			// are those cleared and the slot emptied. A script still holding the machine then gets
			// "Client is not connected" (see AClientThatLeftIsNoSyncerAndHasNoSlot).
			m_Manager.OnMachineLeft(pMachine);
			pMachine->SetIndex(-1);
			pMachine->ClearPeer();
			m_Manager.GetNetMachines()->SetMachine((size_t)slot, nullptr);
		}

		template<class T = CTestObject>
		T* Register(uint32 uiType = 1)
		{
			// With a transport attached, objects get ids in registration order, 1, 2, 3 and so on,
			// as the tests look them up.
			T* pObject = new T(&m_Manager, uiType);
			EXPECT_TRUE(m_Manager.RegisterNetObject(pObject));
			pObject->Release();
			return pObject;
		}

		// A call of a registered native through the call state.
		bool Call(const ScriptFunction& function, void* pUser, CBaseObject* pThis, CArgumentArray* pArguments,
			std::string& error)
		{
			// The state is built by hand so that a native can be given a 'this' or arguments that
			// no script could produce, such as the impostors in WrongThisIsRefused.
			CNativeState state(m_pScripting, nullptr, pArguments, pThis);
			// With no argument array the native is told there are zero arguments.
			bool bResult = function.Call(&state, pArguments ? (int)pArguments->GetCount() : 0, pUser);
			// The error text is copied out before the state goes out of scope.
			error = state.GetError();
			return bResult;
		}

		std::vector<tSent>& Sent() { return m_Sink.Sent(); }

		tContextHolder m_Context;
		CPeerSink m_Sink;
		// The second argument makes this a server-mode manager;
		// OutsideServerModeTheServerOnlyMembersFail builds one with false. The manager is declared
		// after the sink, so the sink is destroyed after it.
		CNetObjectMgr m_Manager{ nullptr, true };
		CDefineHandlers m_Defines;
		// Allocated on construction and deleted in TearDown, before the manager's class pointers
		// are cleared.
		CScripting* m_pScripting = new CScripting();
		CLuaScripting* m_pVM = nullptr;
		CLuaScriptEnvironment* m_pEnvironment = nullptr;
		std::vector<std::string> m_Recorded;
	};
}

TEST_F(NetObjectAPITest, ClientLookups)
{
	AddClient(0, true, "Alice");
	AddClient(1, false, "Bob");
	AddClient(3, true, "Carol");
	// Bob is in slot 1 but has not joined, and slot 2 is empty, so both lookups give nil. Indices
	// below 0 or above 255 are out of bounds, and so is 2^40. getClients lists only joined clients
	// and never the console. localPlayer is nil because the console has no player.
	const char* szCode =
		"record(getClient(0)) record(getClient(1)) record(getClient(2)) record(getClient(255))\n"
		"record(try(getClient, 256)) record(try(getClient, -1)) record(try(getClient, 2^40)) record(try(getClient, 'x'))\n"
		"record(getClients()) record(getConsole()) record(localClient) record(localPlayer)\n";
	EXPECT_EQ((std::vector<std::string>{"client:0", "nil", "nil", "nil",
		"string:index out of bounds", "string:index out of bounds", "string:index out of bounds",
		"string:Expected integer for argument 1",
		"[client:0,client:3]", "client:255", "client:255", "nil"}), Recorded(szCode));
}

TEST_F(NetObjectAPITest, ElementLookups)
{
	CTestObject* pA = Register(1);
	CTestObject* pB = Register(3);
	pA->SetName("x");
	pB->SetName("x");
	// Without a transport the manager hands out no id: registered, but id -1.
	m_Manager.SetEventSink(nullptr);
	// With no transport attached, this object is registered with id -1. getElementsByType(0) still
	// lists it.
	Register(4);
	m_Manager.SetEventSink(&m_Sink);
	AddClient(0)->SetPlayer(pA);

	// Types are matched as bit masks, and type 0 matches everything. Element 2 has type 3, so it
	// is found by 1 and by 2. Element -1 has type 4, so neither finds it, and nothing has the bit
	// for 8. The name 'x' is on elements 1 and 2, and the lookup yields element 2.
	const char* szCode =
		"record(getElementsByType(0)) record(getElementsByType(1)) record(getElementsByType(2)) record(#getElementsByType(8))\n"
		"record(getElementFromId(2)) record(getElementFromId(-1)) record(getElementFromId(99))\n"
		"record(getElementFromName('x')) record(getElementFromName('nobody'))\n"
		"record(getClientFromPlayerElement(getElementFromId(1))) record(getClientFromPlayerElement(getElementFromId(2)))\n"
		"record(try(getClientFromPlayerElement, getClient(0))) record(try(getClientFromPlayerElement))\n";
	EXPECT_EQ((std::vector<std::string>{"[element:1,element:2,element:-1]", "[element:1,element:2]", "[element:2]", "int:0",
		"element:2", "nil", "nil",
		"element:2", "nil",
		"client:0", "nil",
		"string:Expected Element for argument 1", "string:Expected Element for argument 1"}), Recorded(szCode));
}

TEST_F(NetObjectAPITest, RegisterAddToWorldAndDestroy)
{
	AddClient(0);
	// An unregistered element has id -1 and isLocal true. Registering it gives id 1 and makes it
	// non-local, and registering it again still returns true. Destroying it resets the id to -1
	// and clears the registered flag. A second destroy, or a destroy given a number, raises an
	// error.
	const char* szCode =
		"e = newElement(0) record(e.id, e.isLocal)\n"
		"record(registerNetObject(e), e.id, e.isLocal) record(registerNetObject(e))\n"
		"f = newElement(0) record(addToWorld(f), f.id)\n"
		"record(destroyElement(e), e.id, e.netFlags.registered) record(try(destroyElement, e))\n"
		"record(try(destroyElement, 5))\n";
	EXPECT_EQ((std::vector<std::string>{"int:-1 bool:true", "bool:true int:1 bool:false", "bool:true",
		"bool:true int:2", "bool:true int:-1 bool:false", "string:The element for argument 1 has been destroyed",
		"string:Expected Element for argument 1"}), Recorded(szCode));
	// No client had it: no client is told it went.
	ExpectSent(Sent(), {}, "nothing sent");

	// addToWorld is the obsolete name of registerNetObject.
	ReflectedFunction* pRegister = FindFunction(m_pScripting->m_Global.m_Functions, "registerNetObject");
	ReflectedFunction* pAddToWorld = FindFunction(m_pScripting->m_Global.m_Functions, "addToWorld");
	ASSERT_TRUE(pRegister && pAddToWorld);
	// Both names are bound to the same native and differ only in the obsolete mark.
	EXPECT_EQ(pRegister->m_Function.GetNative(), pAddToWorld->m_Function.GetNative());
	EXPECT_FALSE(pRegister->m_bObsolete);
	EXPECT_TRUE(pAddToWorld->m_bObsolete);
}

TEST_F(NetObjectAPITest, ClientProperties)
{
	CNetMachine* pAlice = AddClient(0, true, "Alice");
	pAlice->SetGameId(3);
	// The index is read-only, so Lua reports the error with its location. Assigning true to
	// administrator twice counts as one change. A non-boolean value is refused.
	const char* szCode =
		"c = getClient(0) record(c.index, c.name, c.game, c.console, c.administrator)\n"
		"record(getConsole().console, getConsole().administrator, getConsole().name)\n"
		"record(select(2, pcall(function() c.index = 4 end)))\n"
		"c.administrator = true c.administrator = true record(c.administrator) c.administrator = false\n"
		"record(try(function() c.administrator = 1 end))\n";
	EXPECT_EQ((std::vector<std::string>{"int:0 string:Alice int:3 bool:false bool:false",
		"bool:true bool:true string:Console", "string:test.lua:3: property 'index' readonly", "bool:true",
		"string:Expected boolean for argument 1"}), Recorded(szCode));
	// Only changes are announced.
	ExpectSent(Sent(), {
		{ PeerOf(0), 8, PacketBytes(34, { U16(1), U32(0), U8(1) }) },
		{ PeerOf(0), 8, PacketBytes(34, { U16(1), U32(0), U8(0) }) },
	}, "administrator updates");
}

TEST_F(NetObjectAPITest, ClientPlayer)
{
	AddClient(0, true, "Alice");
	CTestObject* pPlayer = Register();
	// Setting the player sends two packets to the client, a 26 carrying the player's id 1 and a 5
	// carrying -1. Clearing it sends the same pair, with -1 in the 26.
	EXPECT_EQ("element:1 string:Alice", Record1("c = getClient(0) c.player = getElementFromId(1) record(c.player, c.player.name)"));
	ExpectSent(Sent(), {
		{ PeerOf(0), 8, PacketBytes(26, { U16(1), U32(0), I32(1) }) },
		{ PeerOf(0), 8, PacketBytes(5, { I32(-1) }) },
	}, "player set");

	Sent().clear();
	EXPECT_EQ("nil", Record1("c.player = nil record(c.player)"));
	ExpectSent(Sent(), {
		{ PeerOf(0), 8, PacketBytes(26, { U16(1), U32(0), I32(-1) }) },
		{ PeerOf(0), 8, PacketBytes(5, { I32(-1) }) },
	}, "player cleared");

	// A client is not an Element, so it cannot be made a player.
	EXPECT_EQ("string:Expected Element for argument 1", Record1("record(try(function() c.player = c end))"));

	// despawnPlayer destroys the player (which leaves the client without one) and sends nothing more.
	Sent().clear();
	// The assignment sends the first two packets and despawnPlayer sends the last two. The 26 of
	// the despawn carries -1, as when the player is cleared.
	EXPECT_EQ("nil bool:false", Record1("c.player = getElementFromId(1) p = c.player c:despawnPlayer() record(c.player, p.netFlags.registered)"));
	std::vector<tSent> sent = Sent();
	ASSERT_EQ(4u, sent.size());
	EXPECT_EQ(26u, sent[2].GetId());
	EXPECT_EQ(PacketBytes(26, { U16(1), U32(0), I32(-1) }), sent[2].m_Bytes);
	EXPECT_EQ(5u, sent[3].GetId());
	EXPECT_FALSE(pPlayer->IsRegistered());

	Sent().clear();
	// With no player, despawnPlayer does nothing and sends nothing.
	EXPECT_EQ("nil", Record1("c:despawnPlayer() record(c.player)"));
	EXPECT_TRUE(Sent().empty());
}

TEST_F(NetObjectAPITest, ClientConnection)
{
	CNetMachine* pAlice = AddClient(0);
	const uint8 rgAddress[4] = { 192, 0, 2, 7 };
	// The four bytes are copied into the stored IPv4 field in memory order, and the ip property
	// renders them as dotted text.
	memcpy(&pAlice->GetIPAddress().m_uiIPv4, rgAddress, 4);
	AddClient(1);
	// Client 2 gets an empty peer handle. Its ping reads -1, and disconnecting it records nothing,
	// which leaves one recorded disconnection.
	AddClient(2)->SetPeer(tPeerHandle());
	// The console's ping is 0 and it cannot be disconnected. Client 1's peer is not the one that
	// CPeerNetSystem knows, so its ping reads -1.
	const char* szCode =
		"record(getClient(0).ip, getClient(0).ping, getClient(1).ping, getClient(2).ping, getConsole().ping)\n"
		"record(try(getConsole().disconnect, getConsole())) getClient(0):disconnect() getClient(2):disconnect()\n";
	EXPECT_EQ((std::vector<std::string>{"string:192.0.2.7 int:42 int:-1 int:-1 int:0", "string:Cannot disconnect the console"}),
		Recorded(szCode));
	ASSERT_EQ(1u, m_Sink.m_pPeers->m_Disconnected.size());
	EXPECT_EQ(PeerOf(0), m_Sink.m_pPeers->m_Disconnected[0].first);
	EXPECT_EQ(13u, m_Sink.m_pPeers->m_Disconnected[0].second);
}

TEST_F(NetObjectAPITest, OutsideServerModeTheServerOnlyMembersFail)
{
	// A manager of the other side, with its own registry.
	CNetObjectMgr manager(nullptr, false);
	CScripting scripting;
	// This manager is given its own registry, so its classes do not mix with the fixture's.
	RegisterNetObjectFunctions(&scripting, &manager);
	ReflectedClass* pClient = manager.GetClientClass();
	ASSERT_NE(nullptr, pClient);
	Strong<CNetMachine> pMachine = Strong<CNetMachine>::Adopt(new CNetMachine(&manager));
	pMachine->SetIndex(0);
	pMachine->SetPeer(PeerOf(0));

	const ScriptFunction* rgFunctions[] = {
		&FindProperty(pClient, "ip")->m_Getter,
		&FindProperty(pClient, "ping")->m_Getter,
		&FindFunction(pClient->m_Methods, "disconnect")->m_Function,
	};
	// Each of these natives is called with the machine as 'this' and the manager as user data.
	// Each must fail with the same error because this manager is not in server mode.
	for (const ScriptFunction* pFunction : rgFunctions)
	{
		CNativeState state(&scripting, nullptr, nullptr, pMachine);
		EXPECT_FALSE(pFunction->Call(&state, 0, &manager));
		EXPECT_STREQ("Must be used serverside", state.GetError());
	}
	// Only the server gives clients their players.
	EXPECT_TRUE(FindProperty(pClient, "player")->IsReadOnly());
	EXPECT_FALSE(FindProperty(manager.GetClientClass(), "administrator")->IsReadOnly());
	// The manager's class pointers are cleared while this test's registry still exists.
	manager.SetScriptClasses(nullptr, nullptr, nullptr);
}

TEST_F(NetObjectAPITest, ClientData)
{
	AddClient(0);
	// Client data packets are id 24 on channel 8. Each carries 1 and 0, then 1, then the key, then
	// the tagged value.
	auto data = [](const char* szKey, tBytes value) {
		return tExpected{ PeerOf(0), 8, PacketBytes(24, { U16(1), U32(0), U16(1), Str(szKey), value }) };
	};
	// Synced writes are sent and writes marked false are not, yet removing a key that holds an
	// unsynced value is still sent. Removing the key a second time sends nothing. setData with no
	// value removes the key. A coroutine cannot be stored. A non-boolean sync flag is refused.
	// removeAllData sends packet 25 once.
	const char* szCode =
		"c = getClient(0) c:setData('k', 5) record(c:getData('k'))\n"
		"c:setData('k', 6, false) record(c:getData('k'))\n"
		"c:removeData('k') c:removeData('k') record(c:getData('k'))\n"
		"c:setData('m', 'v') c:setData('m') record(c:getData('m'))\n"
		"record(try(c.setData, c, 'f', coroutine.create(print)), try(c.setData, c, 'f', 1, 'yes'), c:getData('f'))\n"
		"c:setData('a', true, false) c:removeAllData() record(c:getData('a'))\n";
	EXPECT_EQ((std::vector<std::string>{"int:5", "int:6", "nil", "nil",
		"string:data is not storable string:Expected boolean for argument 3 nil", "nil"}), Recorded(szCode));
	ExpectSent(Sent(), {
		data("k", Cat({ U8(ARGUMENT_INTEGER), I32(5) })),
		data("k", U8(ARGUMENT_NIL)),          // the unsynced value's removal is told
		data("m", Cat({ U8(ARGUMENT_STRING), Str("v") })),
		data("m", U8(ARGUMENT_NIL)),          // a missing value removes
		{ PeerOf(0), 8, PacketBytes(25, { U16(1), U32(0) }) },
	}, "client data");
}

TEST_F(NetObjectAPITest, ElementData)
{
	AddClient(0);
	AddClient(1);
	// Only client 0 has the element created, so client 1 should receive nothing.
	Register()->SetCreatedFor(0, true);
	auto data = [](const char* szKey, tBytes value) {
		return tExpected{ PeerOf(0), 6, PacketBytes(22, { U16(1), I32(1), U16(1), Str(szKey), value }) };
	};
	// The unsynced 2.5 stays local, but its removal is sent. A flags object cannot be stored.
	// removeAllData sends packet 23.
	const char* szCode =
		"e = getElementFromId(1) e:setData('k', 2.5, false) record(e:getData('k'))\n"
		"e:removeData('k') record(e:getData('k'))\n"
		"e:setData('s', 'v') record(e:getData('s'), try(e.setData, e, 'f', e.netFlags))\n"
		"e:removeAllData() record(e:getData('s'))\n";
	EXPECT_EQ((std::vector<std::string>{"double:2.5", "nil", "string:v string:data is not storable", "nil"}), Recorded(szCode));
	ExpectSent(Sent(), {
		data("k", U8(ARGUMENT_NIL)),
		data("s", Cat({ U8(ARGUMENT_STRING), Str("v") })),
		{ PeerOf(0), 6, PacketBytes(23, { U16(1), I32(1) }) },
	}, "element data");
}

TEST_F(NetObjectAPITest, ElementProperties)
{
	AddClient(0);
	// Element 1 has type 5 and is created for client 0. Elements 2 and 3 exist for no client.
	Register(5)->SetCreatedFor(0, true);
	Register(1);
	Register(1);
	// Type 5 matches isType(4) and isType(0) but not isType(2). Clearing the name with nil sends
	// an empty string to the client. Clearing f's parent removes f from e's children. A client is
	// refused as a Resource, and id is read-only.
	const char* szCode =
		"e = getElementFromId(1) f = getElementFromId(2) g = getElementFromId(3)\n"
		"record(e.id, e.type, e:isType(4), e:isType(2), e:isType(0), e.isLocal, e.isOwner, e.isSyncer)\n"
		"e.dimension = 3 record(e.dimension)\n"
		"e.name = 'car' record(e.name, getElementFromName('car'))\n"
		"e.name = nil record(e.name, getElementFromName('car'))\n"
		"record(try(function() e.name = 4 end))\n"
		"f.parent = e g.parent = e record(e.children, f.parent) f.parent = nil record(e.children, f.parent)\n"
		"record(e.resource, try(function() e.resource = getClient(0) end)) e.resource = nil\n"
		"record(select(2, pcall(function() e.id = 4 end)))\n";
	EXPECT_EQ((std::vector<std::string>{
		"int:1 int:5 bool:true bool:false bool:true bool:false bool:true bool:false",
		"int:3",
		"string:car element:1",
		"nil nil",
		"string:Expected string for argument 1",
		"[element:2,element:3] element:1", "[element:3] nil",
		"nil string:Expected Resource for argument 1",
		"string:test.lua:9: property 'id' readonly"}), Recorded(szCode));
	// Only e is created for the client: its dimension and both names reach it.
	ExpectSent(Sent(), {
		{ PeerOf(0), 6, PacketBytes(28, { U16(1), I32(1), I32(3) }) },
		{ PeerOf(0), 6, PacketBytes(18, { U16(1), I32(1), Str("car") }) },
		{ PeerOf(0), 6, PacketBytes(18, { U16(1), I32(1), Str("") }) },
	}, "element updates");
}

TEST_F(NetObjectAPITest, StreamDistancesTakeOnlyDistances)
{
	CTestObject* pObject = Register();
	// Infinity is accepted as a distance. Negative values and NaN fail with "Invalid distance",
	// and a string fails the type check. Nothing is sent either way.
	const char* szCode =
		"e = getElementFromId(1) e.streamInDistance = 50 e.streamOutDistance = 1/0\n"
		"record(e.streamInDistance, e.streamOutDistance == 1/0)\n"
		"record(try(function() e.streamInDistance = -1 end), try(function() e.streamOutDistance = 0/0 end))\n"
		"record(try(function() e.streamInDistance = 'far' end))\n";
	EXPECT_EQ((std::vector<std::string>{"double:50 bool:true", "string:Invalid distance string:Invalid distance",
		"string:Expected number for argument 1"}), Recorded(szCode));
	EXPECT_EQ(50.0f, pObject->GetStreamInDistance());
	EXPECT_TRUE(std::isinf(pObject->GetStreamOutDistance()));
	EXPECT_TRUE(Sent().empty());
}

TEST_F(NetObjectAPITest, Syncer)
{
	AddClient(0);
	AddClient(1);
	CTestObject* pObject = Register();
	// A number or a syncerId selects a client slot. An id out of range, such as 300, clears the
	// syncer without any error. setSyncer with true sets forcedSyncer, and while that flag is set,
	// plain assignments leave the syncer unchanged. setSyncer without true clears the flag. Making
	// the console the syncer makes isSyncer true with id 255.
	const char* szCode =
		"e = getElementFromId(1) flags = e.netFlags\n"
		"e.syncer = getClient(0) record(e.syncer, e.syncerId, flags.forcedSyncer)\n"
		"e.syncer = 1 record(e.syncer) e.syncerId = 0 record(e.syncer) e.syncerId = 300 record(e.syncer, e.syncerId)\n"
		"e:setSyncer(getClient(1), true) record(e.syncer, flags.forcedSyncer)\n"
		"e.syncer = getClient(0) e.syncerId = 0 e.syncer = nil record(e.syncer)\n"
		"e:setSyncer(getClient(0)) record(e.syncer, flags.forcedSyncer)\n"
		"e.syncer = getConsole() record(e.isSyncer, e.syncerId)\n"
		"record(try(function() e.syncer = 'x' end), try(e.setSyncer, e, e))\n"
		"e:setSyncer(nil) record(e.syncer, e.isSyncer)\n";
	EXPECT_EQ((std::vector<std::string>{
		"client:0 int:0 bool:false",
		"client:1", "client:0", "nil int:-1",
		"client:1 bool:true",
		"client:1",
		"client:0 bool:false",
		"bool:true int:255",
		"string:Expected Client for argument 1 string:Expected Client for argument 1",
		"nil bool:false"}), Recorded(szCode));
	EXPECT_EQ(nullptr, pObject->GetSyncer());
}

TEST_F(NetObjectAPITest, AClientThatLeftIsNoSyncerAndHasNoSlot)
{
	AddClient(0);
	AddClient(1);
	CTestObject* pObject = Register();
	// Client 0 is made the syncer before client 1 leaves, so the checks below can confirm it stays
	// unchanged.
	ASSERT_TRUE(Run("e = getElementFromId(1) gone = getClient(1) e.syncer = getClient(0)"));
	RemoveClient(1);
	// The script still holds a machine whose slot has been emptied. Every use of it that needs a
	// slot fails, and the queries for it return false.
	const char* szCode =
		"record(try(function() e.syncer = gone end), try(e.setSyncer, e, gone, true))\n"
		"record(e:isCreatedFor(gone), e:existsFor(gone), try(e.setExistsFor, e, gone, false))\n"
		"record(e.syncer)\n";
	EXPECT_EQ((std::vector<std::string>{"string:Client is not connected string:Client is not connected",
		"bool:false bool:false string:Client is not connected", "client:0"}), Recorded(szCode));
	EXPECT_EQ(m_Manager.GetNetMachines()->GetMachine(0), pObject->GetSyncer());
	// The failed forced assignment left the forced flag unset.
	EXPECT_FALSE(pObject->GetFlag(tNetObjectFlags::FORCED_SYNCER));
}

TEST_F(NetObjectAPITest, ExistenceForClients)
{
	AddClient(0);
	AddClient(1);
	CTestObject* pObject = Register();
	pObject->SetCreatedFor(1, true);
	// Client 0 was never created for, but it still exists by default. setExistsFor(a, false)
	// affects only a. clearExistsFor restores existence for a, and the loop checks every machine
	// slot.
	const char* szCode =
		"e = getElementFromId(1) a = getClient(0) b = getClient(1)\n"
		"record(e:isCreatedFor(a), e:isCreatedFor(b), e:existsFor(a))\n"
		"e:setExistsFor(a, false) record(e:existsFor(a), e:existsFor(b))\n"
		"e:clearExistsFor() record(e:existsFor(a))\n"
		"record(try(e.setExistsFor, e, a), try(e.existsFor, e, 0))\n";
	EXPECT_EQ((std::vector<std::string>{"bool:false bool:true bool:true", "bool:false bool:true", "bool:true",
		"string:Expected boolean for argument 2 string:Expected Client for argument 1"}), Recorded(szCode));
	for (size_t i = 0; i < CNetObject::MAX_MACHINES; i++)
		EXPECT_TRUE(pObject->ExistsFor(i)) << i;
}

TEST_F(NetObjectAPITest, PositionAndRotation)
{
	CTestObject* pObject = Register();
	Register<CNetObject>();
	// NaN and 1e9 are both refused as positions, and so is a plain number, and each refusal leaves
	// {1, 2, 3} in place. A CTestObject has a position but no rotation. A plain CNetObject has
	// neither.
	const char* szCode =
		"e = getElementFromId(1) e.position = {1, 2, 3} record(e.position)\n"
		"record(try(function() e.position = {0/0, 0, 0} end), try(function() e.position = {1e9, 0, 0} end))\n"
		"record(try(function() e.position = 5 end), e.position)\n"
		"record(try(function() return e.rotation end), try(e.getRotation, e), try(e.setRotation, e, {1, 2, 3}))\n"
		"n = getElementFromId(2)\n"
		"record(try(function() return n.position end), try(function() n.position = {1, 2, 3} end))\n"
		"record(try(function() return n.rotation end), try(function() n.rotation = {1, 2, 3} end))\n";
	EXPECT_EQ((std::vector<std::string>{
		"vec3:1,2,3",
		"string:Unable to set position string:Unable to set position",
		"string:Expected Vector3D for argument 1 vec3:1,2,3",
		"string:Unable to get rotation string:Unable to get rotation string:Unable to set the rotation",
		"string:Unable to get position string:Unable to set position",
		"string:Unable to get rotation string:Unable to set the rotation"}), Recorded(szCode));
	EXPECT_EQ(1.0f, pObject->m_vecPosition.x);

	// getRotation and setRotation are the obsolete names of the rotation property's natives.
	ReflectedClass* pElement = m_Manager.GetElementClass();
	ReflectedProperty* pRotation = FindProperty(pElement, "rotation");
	ReflectedFunction* pGet = FindFunction(pElement->m_Methods, "getRotation");
	ReflectedFunction* pSet = FindFunction(pElement->m_Methods, "setRotation");
	ASSERT_TRUE(pRotation && pGet && pSet);
	// The property natives and the obsolete method natives are the same functions.
	EXPECT_EQ(pRotation->m_Getter.GetNative(), pGet->m_Function.GetNative());
	EXPECT_EQ(pRotation->m_Setter.GetNative(), pSet->m_Function.GetNative());
	EXPECT_TRUE(pGet->m_bObsolete && pSet->m_bObsolete);
}

TEST_F(NetObjectAPITest, NetFlagsViewAndChangeOneBit)
{
	CTestObject* pObject = Register();
	// These are the defaults after registration: registered, findSyncer, sendSync,
	// defaultExistance and networked are set, and the rest are clear.
	EXPECT_EQ("bool:true bool:false bool:false bool:true bool:true bool:true bool:true bool:false",
		Record1("f = getElementFromId(1).netFlags record(f.registered, f.deleting, f.forcedSyncer, f.findSyncer, "
			"f.sendSync, f.defaultExistance, f.networked, f.transient)"));
	// registered and deleting are read-only; their error text includes the script location, so
	// only the ending is matched.
	for (const char* szName : { "registered", "deleting" })
	{
		std::string result = Record1(std::string("record(try(function() f.") + szName + " = false end))");
		EXPECT_NE(std::string::npos, result.find(std::string("property '") + szName + "' readonly")) << result;
	}

	const struct { const char* m_szName; tNetObjectFlags::eFlag m_Flag; } rgFlags[] = {
		{ "onAllDimensions", tNetObjectFlags::ON_ALL_DIMENSIONS },
		{ "forcedSyncer", tNetObjectFlags::FORCED_SYNCER },
		{ "findSyncer", tNetObjectFlags::FIND_SYNCER },
		{ "sendSync", tNetObjectFlags::SEND_SYNC },
		{ "distanceStreaming", tNetObjectFlags::DISTANCE_STREAMING },
		{ "alwaysExistForSyncer", tNetObjectFlags::ALWAYS_EXIST_FOR_SYNCER },
		{ "defaultExistance", tNetObjectFlags::DEFAULT_EXISTANCE },
		{ "transient", tNetObjectFlags::TRANSIENT },
		{ "onlySyncIfDetached", tNetObjectFlags::ONLY_SYNC_IF_DETACHED },
		{ "networked", tNetObjectFlags::NETWORKED },
	};
	// Each flag is flipped from its current value. Flips build up across iterations, but every
	// iteration compares against the flags read just before it. For example, networked starts set,
	// so it must read false afterwards and the raw bits must differ only in NETWORKED.
	for (const auto& flag : rgFlags)
	{
		uint16 usBefore = pObject->GetFlags().m_usFlags;
		std::string name = flag.m_szName;
		std::string expected = pObject->GetFlag(flag.m_Flag) ? "bool:false" : "bool:true";
		EXPECT_EQ(expected, Record1("f." + name + " = not f." + name + " record(f." + name + ")")) << name;
		EXPECT_EQ(usBefore ^ flag.m_Flag, pObject->GetFlags().m_usFlags) << name;
	}
	EXPECT_TRUE(Sent().empty());
}

TEST_F(NetObjectAPITest, ClearingNetworkedTakesEffectAtTheNextStreamingPass)
{
	CNetMachine* pClient = AddClient(0);
	// A client without a player is in no dimension and gets nothing.
	pClient->SetPlayer(Register());
	CTestObject* pObject = Register();
	// The first pass creates the element for the client.
	m_Manager.ManageObjects(pClient);
	ASSERT_TRUE(pObject->IsCreatedFor((size_t)0));

	Sent().clear();
	// Clearing networked sends nothing and leaves the element created. The change takes effect
	// only at the next pass.
	ASSERT_TRUE(Run("getElementFromId(2).netFlags.networked = false"));
	EXPECT_TRUE(Sent().empty());
	EXPECT_TRUE(pObject->IsCreatedFor((size_t)0));

	m_Manager.ManageObjects(pClient);
	EXPECT_FALSE(pObject->IsCreatedFor((size_t)0));
	ASSERT_FALSE(Sent().empty());
	// The second pass sends packet 12 to client 0 as its last packet, and the element is then no
	// longer created for the client.
	EXPECT_EQ(12u, Sent().back().GetId());
	EXPECT_EQ(PeerOf(0), Sent().back().m_Peer);
}

TEST_F(NetObjectAPITest, WrongThisIsRefused)
{
	AddClient(0);
	Register();
	// Calling a class's function with the wrong kind of 'this', or with nil, is refused before the
	// native does anything.
	const char* szCode =
		"e = getElementFromId(1) c = getClient(0)\n"
		"record(try(Element.setData, c, 'k', 1), try(Client.disconnect, e), try(Element.setData, nil, 'k', 1))\n"
		"record(try(NetObjectFlags.__index, e, 'networked'), try(Element.__index, c, 'id'))\n";
	EXPECT_EQ((std::vector<std::string>{
		"string:Element expected for 'this' string:Client expected for 'this' string:'this' is null",
		"string:NetObjectFlags expected for 'this' string:Element expected for 'this'"}), Recorded(szCode));
	// The refused setData stored nothing.
	EXPECT_EQ(nullptr, m_Manager.GetObjectAt(0)->GetData("k"));

	// An object given one of these classes without being of the kind behind it
	// is refused as 'this' and as an argument.
	ReflectedClass* pElement = m_Manager.GetElementClass();
	ReflectedClass* pClient = m_Manager.GetClientClass();
	ReflectedClass* pFlags = m_Manager.GetNetObjectFlagsClass();
	// Vehicle derives from Element, but the object given that class is a plain CBaseObject. The
	// checks go by the object's real kind, not only by the class it carries.
	ReflectedClass* pDerived = m_pScripting->m_Global.NewClass("Vehicle", pElement);
	Strong<CBaseObject> pImpostor = Strong<CBaseObject>::Adopt(new CBaseObject());
	pImpostor->SetReflectedClass(pDerived);
	Strong<CBaseObject> pFakeClient = Strong<CBaseObject>::Adopt(new CBaseObject());
	pFakeClient->SetReflectedClass(pClient);
	Strong<CBaseObject> pFakeFlags = Strong<CBaseObject>::Adopt(new CBaseObject());
	pFakeFlags->SetReflectedClass(pFlags);
	std::string error;
	EXPECT_FALSE(Call(FindProperty(pElement, "id")->m_Getter, &m_Manager, pImpostor, nullptr, error));
	EXPECT_EQ("Element expected for 'this'", error);
	EXPECT_FALSE(Call(FindProperty(pClient, "name")->m_Getter, &m_Manager, pFakeClient, nullptr, error));
	EXPECT_EQ("Client expected for 'this'", error);
	EXPECT_FALSE(Call(FindProperty(pFlags, "networked")->m_Getter, &m_Manager, pFakeFlags, nullptr, error));
	EXPECT_EQ("NetObjectFlags expected for 'this'", error);

	// The same impostor is also refused as an argument, whether the function is a global or a
	// method.
	CArgumentArray arguments;
	arguments.AddObject(pImpostor);
	EXPECT_FALSE(Call(FindFunction(m_pScripting->m_Global.m_Functions, "destroyElement")->m_Function, &m_Manager,
		nullptr, &arguments, error));
	EXPECT_EQ("Expected Element for argument 1", error);
	EXPECT_FALSE(Call(FindFunction(pElement->m_Methods, "setSyncer")->m_Function, &m_Manager,
		m_Manager.GetObjectAt(0), &arguments, error));
	EXPECT_EQ("Expected Client for argument 1", error);
}

TEST_F(NetObjectAPITest, ConstantsAndClasses)
{
	// Both invalid ids reach scripts as -1.
	EXPECT_EQ("int:-1 int:-1", Record1("record(INVALID_NETWORK_ID, INVALID_CLIENT_ID)"));
	EXPECT_EQ(FindClass(m_pScripting, "Client"), m_Manager.GetClientClass());
	EXPECT_EQ(FindClass(m_pScripting, "Element"), m_Manager.GetElementClass());
	EXPECT_EQ(FindClass(m_pScripting, "NetObjectFlags"), m_Manager.GetNetObjectFlagsClass());

	// Machines and objects without a class of their own take these; a game
	// element keeps the class it was given.
	CTestObject* pObject = Register();
	EXPECT_EQ(m_Manager.GetElementClass(), pObject->GetReflectedClass());
	EXPECT_EQ(m_Manager.GetClientClass(), AddClient(0)->GetReflectedClass());
	ReflectedClass* pVehicle = m_pScripting->m_Global.NewClass("Vehicle", m_Manager.GetElementClass());
	pObject->SetReflectedClass(pVehicle);
	EXPECT_EQ(pVehicle, pObject->GetReflectedClass());
}
