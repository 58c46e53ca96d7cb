/*
 * Exercises the event registry CEventHandlers and its event types: creating types by
 * case-insensitive name, adding native and script handlers, dispatching them with Trigger,
 * cancellation, handlers bound to a source argument, the latent queue run by Process, and the
 * script functions the registry registers. SetUp registers those functions into the fixture's
 * CScripting. Add appends native handlers that write a tag into m_Trace, so the order of the tags
 * is the order the handlers ran. CallScript finds a registered function by name and calls it
 * through a CNativeState for a calling resource, and warnings printed to stdout are read back with
 * CaptureLog.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "Scripting/Events.h"
#include "Scripting/Resource.h"
#include "Engine/TavrinHash.h"
#include "Engine/TavrinScriptLimits.h"

using namespace Tavrin3D;
using namespace Tavrin3D::EventHandlers;

namespace
{
	// Resources are only owner keys here (and the names warnings give), never started.
	CResource* const RES_A = new CResource(nullptr, "a");
	CResource* const RES_B = new CResource(nullptr, "b");

	// An object that reports its own death.
	class CTracked : public CBaseObject
	{
	public:
		// Writes false on construction and true in the destructor, so a test can see the moment
		// its last reference is released.
		explicit CTracked(bool* pDead = nullptr) : m_pDead(pDead) { if (m_pDead) *m_pDead = false; }
		~CTracked() { if (m_pDead) *m_pDead = true; }
		bool* m_pDead;
	};

	// A native handler running a callback.
	class CCallbackHandler : public CEventHandler
	{
	public:
		typedef std::function<void(CEvent*, const CArgumentArray&)> tCallback;
		explicit CCallbackHandler(tCallback callback) : m_Callback(std::move(callback)) {}
		// The event name argument is ignored; only the event and the arguments reach the callback.
		void Execute(CEvent* pEvent, const TChar*, const CArgumentArray& arguments) override { m_Callback(pEvent, arguments); }
		tCallback m_Callback;
	};

	// A script function standing in for a language binding: records the values it was called with.
	class CRecordingFunction : public CFunction
	{
	public:
		typedef std::function<void(CRecordingFunction*, CArgumentArray*)> tBody;
		explicit CRecordingFunction(tBody body = nullptr) : m_Body(std::move(body)), m_iCalls(0) {}
		// Records each argument's type and, when the first argument is an object, keeps it as the
		// event (null when that object is no CEvent), so a test can call event methods on it from
		// the body or afterwards.
		bool Call(CArgumentArray* pArguments, CReturnValue* pReturn) override
		{
			m_iCalls++;
			m_Types.clear();
			for (size_t i = 0; i < pArguments->GetCount(); i++)
				m_Types.push_back(pArguments->Get(i)->GetType());
			if (pArguments->GetCount() > 0 && pArguments->Get(0)->IsObject())
				m_pLastEvent = dynamic_cast<CEvent*>(pArguments->Get(0)->ToObject());
			if (m_Body)
				m_Body(this, pArguments);
			// Touches itself after the body: a function freed by its own removal fails here.
			m_Types.push_back(ARGUMENT_NIL);
			pReturn->AddBoolean(true);
			return true;
		}
		tBody m_Body;
		int m_iCalls;
		std::vector<uint8> m_Types;
		Strong<CEvent> m_pLastEvent;
	};

	// Warnings go to standard output, so the capture collects them while fn runs.
	std::string CaptureLog(const std::function<void()>& fn)
	{
		::testing::internal::CaptureStdout();
		fn();
		return ::testing::internal::GetCapturedStdout();
	}

	class EventsTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			// Registers the script functions that the script tests look up by name in
			// m_Scripting's global function list.
			m_Handlers.RegisterFunctions(&m_Scripting);
		}

		// Appends a native handler that writes its tag into the trace.
		CEventHandler* Add(CEventType* pType, const std::string& tag, CResource* pResource = nullptr,
			CBaseObject* pSource = nullptr, CCallbackHandler::tCallback extra = nullptr)
		{
			// The tag is appended before extra runs, so a handler that removes others still leaves
			// its own mark in the trace.
			CCallbackHandler* pHandler = new CCallbackHandler([this, tag, extra](CEvent* pEvent, const CArgumentArray& args)
			{
				m_Trace += tag;
				if (extra)
					extra(pEvent, args);
			});
			EXPECT_TRUE(pType->AddHandler(pHandler, pResource, pSource));
			return pHandler;
		}

		ReflectedFunction* Function(const char* szName)
		{
			// Linear search by exact, case-sensitive name; returns null when no function has that
			// name.
			for (ReflectedFunction* pFunction : m_Scripting.m_Global.m_Functions)
				if (strcmp(pFunction->m_Function.GetName(), szName) == 0)
					return pFunction;
			return nullptr;
		}

		struct tCall
		{
			bool m_bOk;
			std::string m_strError;
			Strong<CArgument> m_pResult;
		};

		tCall CallScript(const char* szName, CArgumentArray& arguments, CResource* pResource = RES_A)
		{
			ReflectedFunction* pFunction = Function(szName);
			EXPECT_NE(nullptr, pFunction) << szName;
			// Starts as a failed call with no result, which is what a missing function leaves
			// behind.
			tCall call{false, "", nullptr};
			if (!pFunction)
				return call;
			// The resource becomes the caller, which decides whose handlers removeEventHandler and
			// unbindEventHandler may touch.
			CNativeState state(&m_Scripting, pResource, &arguments);
			call.m_bOk = pFunction->Call(&state, (int)arguments.GetCount());
			call.m_strError = state.GetError();
			call.m_pResult = state.GetReturnArgument();
			return call;
		}

		static bool IsTrue(const tCall& call)
		{
			// A missing or non-boolean result counts as false, just like a boolean false.
			return call.m_pResult && call.m_pResult->IsBoolean() && call.m_pResult->ToBoolean();
		}

		static void AddFunction(CArgumentArray& arguments, CFunction* pFunction)
		{
			arguments.AddAndOwn(new CArgumentFunction(pFunction));
		}

		CScripting m_Scripting;
		CEventHandlers m_Handlers;
		std::string m_Trace;
	};
}

TEST_F(EventsTest, HandlersRunInOrderAddedAndTriggerReportsWhetherAnyRan)
{
	// The third argument is the required argument count (-1 means no check), and the fourth
	// decides whether triggers hand out a cancellable event.
	CEventType* pType = m_Handlers.CreateEventType("OnThing", "A thing happened", -1, false);
	ASSERT_NE(nullptr, pType);
	CArgumentArray args;
	// With no handlers, Trigger reports false.
	EXPECT_FALSE(pType->Trigger(args));

	Add(pType, "1");
	Add(pType, "2", RES_A);
	Add(pType, "3", RES_B);
	EXPECT_TRUE(pType->Trigger(args));
	// Handlers run in the order they were added, whatever resource owns them.
	EXPECT_EQ("123", m_Trace);
	EXPECT_EQ(3u, pType->GetHandlerCount());

	// Removal by resource; a null resource removes the rest.
	EXPECT_EQ(1u, pType->RemoveHandlers(RES_A));
	m_Trace.clear();
	pType->Trigger(args);
	// Only "2" belonged to RES_A.
	EXPECT_EQ("13", m_Trace);
	EXPECT_EQ(2u, pType->RemoveHandlers(nullptr));
	EXPECT_FALSE(pType->Trigger(args));
}

TEST_F(EventsTest, PreventDefaultIsReportedButNeverStopsLaterHandlers)
{
	CEventType* pType = m_Handlers.CreateEventType("OnCancel", "", -1, true);
	Add(pType, "a", nullptr, nullptr, [](CEvent* pEvent, const CArgumentArray&)
	{
		ASSERT_TRUE(pEvent->IsCancellable());
		// IsCancellable is asserted first, so the cast runs only on an event that is really
		// cancellable.
		static_cast<CCancellableEvent*>(pEvent)->PreventDefault();
	});
	Add(pType, "b");
	Add(pType, "c");

	CArgumentArray args;
	bool bPrevented = false;
	EXPECT_TRUE(pType->Trigger(args, bPrevented));
	EXPECT_TRUE(bPrevented);
	// b and c still run after the default was prevented; the flag only reports it.
	EXPECT_EQ("abc", m_Trace);

	// The next trigger starts over with a fresh flag, even for an event object reused.
	pType->RemoveHandler(pType->GetHandler(0));
	EXPECT_TRUE(pType->Trigger(args, bPrevented));
	EXPECT_FALSE(bPrevented);

	// A plain trigger hands out an event that cannot be cancelled.
	bool bCancellable = true;
	Add(pType, "d", nullptr, nullptr, [&](CEvent* pEvent, const CArgumentArray&) { bCancellable = pEvent->IsCancellable(); });
	pType->Trigger(args);
	EXPECT_FALSE(bCancellable);
}

TEST_F(EventsTest, CancellableTriggerOfPlainTypeWarnsAndStillRuns)
{
	CEventType* pType = m_Handlers.CreateEventType("OnPlain", "", -1, false);
	Add(pType, "x");
	CArgumentArray args;
	bool bPrevented = true;
	// bPrevented starts true to show that the trigger clears it even though the type is not
	// cancellable.
	std::string log = CaptureLog([&] { EXPECT_TRUE(pType->Trigger(args, bPrevented)); });
	EXPECT_NE(std::string::npos, log.find("Trigger: Event 'OnPlain' used with 'preventDefault' but not registered that way")) << log;
	EXPECT_FALSE(bPrevented);
	EXPECT_EQ("x", m_Trace);
}

TEST_F(EventsTest, ShortArgumentListWarnsAndDispatchGoesOn)
{
	struct tCase { int32 iRequired; int iGiven; bool bWarn; };
	// Each case reads {required, given, warn}: a required count of zero or below never warns, and
	// a warning comes only when fewer arguments are given than required, e.g. 2 required with 1
	// given.
	const tCase cases[] = { { -1, 0, false }, { -5, 0, false }, { 0, 0, false }, { 2, 1, true }, { 2, 2, false }, { 2, 3, false }, { 3, 0, true } };
	for (const tCase& c : cases)
	{
		// The name carries both numbers, so every case makes a new type; CreateEventType returns
		// null for a name that is already taken.
		std::string name = "OnCount" + std::to_string(c.iRequired) + "_" + std::to_string(c.iGiven);
		CEventType* pType = m_Handlers.CreateEventType(name.c_str(), "", c.iRequired, false);
		ASSERT_NE(nullptr, pType);
		m_Trace.clear();
		Add(pType, "h");
		CArgumentArray args;
		for (int i = 0; i < c.iGiven; i++)
			args.AddNumber((int32)i);
		std::string log = CaptureLog([&] { pType->Trigger(args); });
		std::string expected = "TriggerWithEvent: Event '" + name + "' triggered with " + std::to_string(c.iGiven) +
			" arguments but requires " + std::to_string(c.iRequired) + " arguments";
		EXPECT_EQ(c.bWarn, log.find(expected) != std::string::npos) << name << ": " << log;
		// No other TriggerWithEvent message appears, and in every case the handler still runs
		// once.
		EXPECT_EQ(c.bWarn, log.find("TriggerWithEvent") != std::string::npos) << name << ": " << log;
		EXPECT_EQ("h", m_Trace) << name;
	}
}

TEST_F(EventsTest, BoundHandlersRunOnlyForTheirSource)
{
	CEventType* pType = m_Handlers.CreateEventType("OnElementThing", "", -1, false);
	// Argument index 1 holds the source, so each fill puts a number at index 0 first.
	pType->SetSourceIndex(1);
	Strong<CTracked> pA = Strong<CTracked>::Adopt(new CTracked());
	Strong<CTracked> pB = Strong<CTracked>::Adopt(new CTracked());
	Add(pType, "A", nullptr, pA);
	Add(pType, "u");
	Add(pType, "B", nullptr, pB);

	struct tCase { const char* szName; std::function<void(CArgumentArray&)> fill; const char* szExpected; };
	// The third case puts pA at index 0, not at the source index, so it counts as no source; null
	// and undefined also give no source, and then only the unbound "u" runs.
	const tCase cases[] = {
		{ "source A", [&](CArgumentArray& a) { a.AddNumber(0); a.AddObject(pA); }, "Au" },
		{ "source B", [&](CArgumentArray& a) { a.AddNumber(0); a.AddObject(pB); }, "uB" },
		{ "no source (list too short)", [&](CArgumentArray& a) { a.AddObject(pA); }, "u" },
		{ "null source", [&](CArgumentArray& a) { a.AddNumber(0); a.AddNull(); }, "u" },
		{ "undefined source", [&](CArgumentArray& a) { a.AddNumber(0); a.AddUndefined(); }, "u" },
	};
	for (const tCase& c : cases)
	{
		m_Trace.clear();
		CArgumentArray args;
		c.fill(args);
		EXPECT_TRUE(pType->Trigger(args));
		// With source A the bound handler A runs before u because it was added first; with source
		// B, u comes first for the same reason.
		EXPECT_EQ(c.szExpected, m_Trace) << c.szName;
	}

	// A value that is no object at the source index is reported and gives no source.
	m_Trace.clear();
	CArgumentArray args;
	args.AddNumber(0);
	args.AddString("not an object");
	std::string log = CaptureLog([&] { pType->Trigger(args); });
	// The failed check shows up in the log by its expression text.
	EXPECT_NE(std::string::npos, log.find("pSourceArgument->IsObject()")) << log;
	EXPECT_EQ("u", m_Trace);

	// Types without a source index take no bound handlers.
	CEventType* pUnbindable = m_Handlers.CreateEventType("OnFree", "", -1, false);
	// SetSourceIndex was never called for this type, so adding a handler with a source is refused
	// and nothing is stored.
	EXPECT_FALSE(pUnbindable->AddHandler(new CCallbackHandler([](CEvent*, const CArgumentArray&) {}), nullptr, pA));
	EXPECT_EQ(0u, pUnbindable->GetHandlerCount());
}

TEST_F(EventsTest, HandlerOfDeadSourceNeverRunsAgain)
{
	CEventType* pType = m_Handlers.CreateEventType("OnDeath", "", -1, false);
	// Index 0: the first argument, when there is one, is the source.
	pType->SetSourceIndex(0);
	bool bDead = false;
	CTracked* pA = new CTracked(&bDead);
	Strong<CTracked> pOther = Strong<CTracked>::Adopt(new CTracked());
	Add(pType, "A", RES_A, pA);
	Add(pType, "u");
	// The handler did not keep pA alive: this Release destroys it, as bDead shows.
	pA->Release();
	ASSERT_TRUE(bDead);

	// Neither some other source, nor no source, nor a new object at the same address wakes it.
	const std::function<void(CArgumentArray&)> fills[] = {
		[&](CArgumentArray& a) { a.AddObject(pOther); },
		[&](CArgumentArray&) {},
	};
	for (const auto& fill : fills)
	{
		m_Trace.clear();
		CArgumentArray args;
		fill(args);
		pType->Trigger(args);
		EXPECT_EQ("u", m_Trace);
	}
	// Only "u" remains, so the handler bound to the dead object was removed rather than merely
	// skipped.
	EXPECT_EQ(1u, pType->GetHandlerCount());
	Strong<CTracked> pNew = Strong<CTracked>::Adopt(new CTracked());
	m_Trace.clear();
	CArgumentArray args;
	args.AddObject(pNew);
	pType->Trigger(args);
	EXPECT_EQ("u", m_Trace);
	// The dead handler was dropped: removing by resource finds nothing left.
	EXPECT_EQ(0u, pType->RemoveHandlers(RES_A));
}

TEST_F(EventsTest, RemovingAndAddingHandlersDuringATriggerIsSafe)
{
	CEventType* pType = m_Handlers.CreateEventType("OnChurn", "", -1, false);
	CEventHandler* pLater = nullptr;
	CEventHandler* pSelf = nullptr;
	// pSelf is assigned from Add's return before any trigger, so the callback, which captures it
	// by reference, sees its own handler.
	pSelf = Add(pType, "1", nullptr, nullptr, [&](CEvent*, const CArgumentArray&)
	{
		// Removes itself and a handler further on, and adds one.
		EXPECT_TRUE(pType->RemoveHandler(pSelf));
		EXPECT_TRUE(pType->RemoveHandler(pLater));
		// Removing the same handler a second time fails.
		EXPECT_FALSE(pType->RemoveHandler(pLater));
		Add(pType, "N");
	});
	Add(pType, "2");
	pLater = Add(pType, "3");
	Add(pType, "4");

	CArgumentArray args;
	pType->Trigger(args);
	// 3 was removed before the walk reached it, so it is skipped; N, added during the walk, waits
	// for the next trigger.
	EXPECT_EQ("124", m_Trace);
	m_Trace.clear();
	pType->Trigger(args);
	// Handler 1 removed itself, so the second trigger runs 2, 4 and then N, in the order they were
	// added.
	EXPECT_EQ("24N", m_Trace);

	// A handler that empties the type, then triggers it again from inside.
	CEventType* pOther = m_Handlers.CreateEventType("OnWipe", "", -1, false);
	Add(pOther, "w", nullptr, nullptr, [&](CEvent*, const CArgumentArray& a)
	{
		pOther->RemoveHandlers();
		// The nested trigger finds no handler and reports false, while the outer trigger still
		// reports true because w ran; x, removed mid-walk, never runs.
		EXPECT_FALSE(pOther->Trigger(a));
	});
	Add(pOther, "x");
	m_Trace.clear();
	EXPECT_TRUE(pOther->Trigger(args));
	EXPECT_EQ("w", m_Trace);
	EXPECT_EQ(0u, pOther->GetHandlerCount());

	// New event types made during a trigger leave the walk alone.
	Add(pOther, "t", nullptr, nullptr, [&](CEvent*, const CArgumentArray&)
	{
		for (int i = 0; i < 64; i++)
			m_Handlers.CreateEventType(("OnMade" + std::to_string(i)).c_str(), "", -1, false);
	});
	m_Trace.clear();
	pOther->Trigger(args);
	// Creating 64 types while dispatching still runs only t, as w and x were removed above.
	EXPECT_EQ("t", m_Trace);
}

TEST_F(EventsTest, ScriptHandlerRemovingItselfKeepsItsFunctionAliveForTheCall)
{
	CEventType* pType = m_Handlers.CreateEventType("OnSelf", "", -1, false);
	// The body removes the handler by a lowercase name, so the lookup ignores case; CallScript's
	// default resource RES_A is the owner the handler is added with.
	CRecordingFunction* pFunction = new CRecordingFunction([&](CRecordingFunction*, CArgumentArray*)
	{
		CArgumentArray remove;
		remove.AddString("onself");
		EXPECT_TRUE(IsTrue(CallScript("removeEventHandler", remove)));
	});
	ASSERT_TRUE(pType->AddHandler(new CScriptEventHandler(pFunction), RES_A));
	pFunction->Release();   // the handler holds the only reference now
	CArgumentArray args;
	EXPECT_TRUE(pType->Trigger(args));
	// The handler is gone after the first trigger, so nothing runs.
	EXPECT_FALSE(pType->Trigger(args));
}

TEST_F(EventsTest, NamesIgnoreCaseAndCollidingHashesStayApart)
{
	CEventType* pType = m_Handlers.CreateEventType("OnPlayerJoined", "", 1, true);
	ASSERT_NE(nullptr, pType);
	// A name that differs only in case is already taken, and an empty name is refused; both return
	// null.
	EXPECT_EQ(nullptr, m_Handlers.CreateEventType("onplayerjoined", "", 1, true));
	EXPECT_EQ(nullptr, m_Handlers.CreateEventType("", "", 1, true));
	EXPECT_EQ(pType, m_Handlers.FindEventType("ONPLAYERJOINED"));
	EXPECT_EQ("OnPlayerJoined", pType->GetName());
	// The hash is the name key of the lowercased name.
	EXPECT_EQ(GetNameKey("onplayerjoined"), pType->GetHash());

	// Two names sharing one CRC-32.
	ASSERT_EQ(GetNameKey("plumless"), GetNameKey("buckeroo"));
	CEventType* pFirst = m_Handlers.CreateEventType("Plumless", "", -1, false);
	// Plumless has the same hash, yet the lookup for buckeroo fails, so lookups compare names and
	// not only hashes.
	EXPECT_EQ(nullptr, m_Handlers.FindEventType("buckeroo"));
	CEventType* pSecond = m_Handlers.CreateEventType("Buckeroo", "", -1, false);
	ASSERT_NE(nullptr, pFirst);
	ASSERT_NE(nullptr, pSecond);
	EXPECT_NE(pFirst, pSecond);
	EXPECT_EQ(pFirst, m_Handlers.FindEventType("PLUMLESS"));
	EXPECT_EQ(pSecond, m_Handlers.FindEventType("buckeroo"));
}

TEST_F(EventsTest, LatentEventsRunAtTheNextProcessWithTheirArgumentsKept)
{
	// Two arguments are required, matching the two that every queued entry carries.
	CEventType* pType = m_Handlers.CreateEventType("OnLater", "", 2, false);
	bool bDead = false;
	std::string seen;
	Add(pType, "all", nullptr, nullptr, [&](CEvent*, const CArgumentArray& a)
	{
		ASSERT_EQ(2u, a.GetCount());
		// seen keeps the first argument, so the test can tell which queued entry ran.
		seen = a.Get(0)->ToString();
		// Queued while the queue runs: waits for the next frame.
		if (seen == "first")
		{
			EXPECT_FALSE(bDead);
			// The object argument is still alive when the entry runs, even though its creator
			// released it.
			EXPECT_TRUE(a.Get(1)->IsObject());
			CArgumentArray next;
			next.AddString("second");
			next.AddNull();
			m_Handlers.QueueLatentEvent(pType, next);
		}
	});
	Add(pType, "B", RES_B);
	{
		CTracked* pObject = new CTracked(&bDead);
		CArgumentArray args;
		args.AddString("first");
		args.AddObject(pObject);
		m_Handlers.QueueLatentEvent(pType, args);
		// The queue now holds the only reference to pObject.
		pObject->Release();
	}
	EXPECT_FALSE(bDead) << "the queue keeps its arguments alive";
	EXPECT_EQ("", m_Trace);

	m_Handlers.Process();
	// Nothing ran before Process; then both handlers see the queued arguments.
	EXPECT_EQ("allB", m_Trace);
	EXPECT_EQ("first", seen);
	EXPECT_TRUE(bDead) << "processed entries release their arguments";
	// The entry queued from inside Process is still waiting.
	EXPECT_EQ(1u, m_Handlers.GetLatentEventCount());

	m_Trace.clear();
	m_Handlers.Process();
	EXPECT_EQ("allB", m_Trace);
	EXPECT_EQ("second", seen);
	EXPECT_EQ(0u, m_Handlers.GetLatentEventCount());
}

TEST_F(EventsTest, LatentEventsHoldTargetAndMissingType)
{
	CEventType* pType = m_Handlers.CreateEventType("OnTargeted", "", -1, false);
	pType->SetSourceIndex(0);
	Strong<CTracked> pA = Strong<CTracked>::Adopt(new CTracked());
	Add(pType, "a", RES_A);
	Add(pType, "b", RES_B);
	Add(pType, "s", RES_B, pA);

	CArgumentArray none;
	// The arguments are the type, the argument list, the target resource (null for every handler)
	// and the hold flag; Process skips a held entry until m_bHold is cleared.
	CLatentEvent* pHeld = m_Handlers.QueueLatentEvent(pType, none, nullptr, true);
	// An entry with a null type runs nothing and leaves the queue along with the others.
	m_Handlers.QueueLatentEvent(nullptr, none);
	CArgumentArray withSource;
	withSource.AddObject(pA);
	m_Handlers.QueueLatentEvent(pType, withSource, RES_B);
	m_Handlers.QueueLatentEvent(pType, none, RES_A);

	m_Handlers.Process();
	// Only the target's handlers, with the source rule; the held entry waits.
	EXPECT_EQ("bsa", m_Trace);
	ASSERT_EQ(1u, m_Handlers.GetLatentEventCount());

	m_Trace.clear();
	m_Handlers.Process();
	EXPECT_EQ("", m_Trace);
	// Clearing the flag lets the next Process run the entry.
	pHeld->m_bHold = false;
	m_Handlers.Process();
	// With a null target and no source, every unbound handler runs: a and b, but not s.
	EXPECT_EQ("ab", m_Trace);
	EXPECT_EQ(0u, m_Handlers.GetLatentEventCount());

	// Entries still queued go with the registry (checked by the leak sanitizer).
	m_Handlers.QueueLatentEvent(pType, withSource, nullptr, true);
}

TEST_F(EventsTest, RemovingHandlersBySourceAcrossTypes)
{
	CEventType* pOne = m_Handlers.CreateEventType("OnOne", "", -1, false);
	CEventType* pTwo = m_Handlers.CreateEventType("OnTwo", "", -1, false);
	pOne->SetSourceIndex(0);
	pTwo->SetSourceIndex(0);
	Strong<CTracked> pA = Strong<CTracked>::Adopt(new CTracked());
	Add(pOne, "1", RES_A, pA);
	Add(pTwo, "2", RES_B, pA);
	Add(pTwo, "u", RES_A);

	// A null source matches no handler.
	EXPECT_EQ(0u, m_Handlers.RemoveHandlersWithSource(nullptr));
	// Only "2" is both bound to pA and owned by RES_B; the next call, with no resource, takes "1",
	// and the unbound "u" goes only by resource.
	EXPECT_EQ(1u, m_Handlers.RemoveHandlersWithSource(pA, RES_B));
	EXPECT_EQ(1u, m_Handlers.RemoveHandlersWithSource(pA));
	EXPECT_EQ(1u, m_Handlers.RemoveHandlers(RES_A));
	EXPECT_EQ(0u, pOne->GetHandlerCount() + pTwo->GetHandlerCount());
}

TEST_F(EventsTest, ScriptFunctionsAreRegisteredWithTheirMasks)
{
	struct tCase { const char* szName; const char* szMask; };
	const tCase cases[] = {
		{ "addEvent", "s|i" }, { "addEventHandler", "sf" }, { "removeEventHandler", "s" },
		{ "bindEventHandler", "sxf" }, { "unbindEventHandler", "sx" }, { "triggerEvent", "s|x*" },
	};
	for (const tCase& c : cases)
	{
		ReflectedFunction* pFunction = Function(c.szName);
		ASSERT_NE(nullptr, pFunction) << c.szName;
		EXPECT_STREQ(c.szMask, pFunction->m_Function.GetMask()) << c.szName;
	}
	// The cancellable class derives from the plain event class, and its methods come in a fixed
	// order, preventDefault at index 0 and isDefaultPrevented at index 1, which the veto test
	// relies on.
	ReflectedClass* pCancellable = m_Handlers.GetCancellableEventClass();
	ASSERT_NE(nullptr, pCancellable);
	EXPECT_STREQ("CancellableEvent", pCancellable->GetName());
	EXPECT_EQ(m_Handlers.GetEventClass(), pCancellable->GetBase());
	EXPECT_STREQ("Event", m_Handlers.GetEventClass()->GetName());
	ASSERT_EQ(2u, pCancellable->m_Methods.size());
	EXPECT_STREQ("preventDefault", pCancellable->m_Methods[0]->m_Function.GetName());
	EXPECT_STREQ("isDefaultPrevented", pCancellable->m_Methods[1]->m_Function.GetName());
}

TEST_F(EventsTest, ScriptAddEventAndHandlers)
{
	CArgumentArray add;
	add.AddString("OnCustom");
	add.AddNumber(2);
	EXPECT_TRUE(IsTrue(CallScript("addEvent", add)));
	CEventType* pType = m_Handlers.FindEventType("OnCustom");
	ASSERT_NE(nullptr, pType);
	// addEvent with a name and a count makes a cancellable type with no source index.
	EXPECT_TRUE(pType->IsCancellable());
	EXPECT_EQ(2, pType->GetRequiredArgumentCount());
	EXPECT_EQ(-1, pType->GetSourceIndex());

	// Another case of the same name: true, nothing new.
	CArgumentArray again;
	again.AddString("ONCUSTOM");
	size_t typeCount = m_Handlers.GetEventTypes().size();
	// Adding the name again in another case answers true and adds no type.
	EXPECT_TRUE(IsTrue(CallScript("addEvent", again)));
	EXPECT_EQ(typeCount, m_Handlers.GetEventTypes().size());

	Strong<CRecordingFunction> pFunctionA = Strong<CRecordingFunction>::Adopt(new CRecordingFunction());
	Strong<CRecordingFunction> pFunctionB = Strong<CRecordingFunction>::Adopt(new CRecordingFunction());
	CArgumentArray handlerA, handlerB, missing, notCallable;
	handlerA.AddString("oncustom");
	AddFunction(handlerA, pFunctionA);
	handlerB.AddString("OnCustom");
	AddFunction(handlerB, pFunctionB);
	EXPECT_TRUE(IsTrue(CallScript("addEventHandler", handlerA, RES_A)));
	EXPECT_TRUE(IsTrue(CallScript("addEventHandler", handlerB, RES_B)));

	missing.AddString("OnNothing");
	AddFunction(missing, pFunctionA);
	tCall call;
	std::string log = CaptureLog([&] { call = CallScript("addEventHandler", missing); });
	// An unknown event is no script error: the call succeeds, answers false and logs a warning.
	EXPECT_TRUE(call.m_bOk);
	EXPECT_FALSE(IsTrue(call));
	EXPECT_NE(std::string::npos, log.find("AddEventHandler: Event 'OnNothing' doesn't exist")) << log;

	notCallable.AddString("OnCustom");
	notCallable.AddString("not a function");
	// A non-function second argument makes the call itself fail; neither failed call added a
	// handler.
	EXPECT_FALSE(CallScript("addEventHandler", notCallable).m_bOk);
	EXPECT_EQ(2u, pType->GetHandlerCount());

	// A script handler gets the event object, then the trigger's values.
	CArgumentArray trigger;
	trigger.AddString("OnCustom");
	trigger.AddNull();
	trigger.AddNumber(7);
	trigger.AddString("x");
	call = CallScript("triggerEvent", trigger);
	EXPECT_TRUE(call.m_bOk) << call.m_strError;
	// The trigger answers false because no handler prevented the default.
	EXPECT_FALSE(IsTrue(call));
	EXPECT_EQ(1, pFunctionA->m_iCalls);
	// The handler got the event object, then 7 and "x"; the null after the name is not among them,
	// and the final NIL is the one the recording function appends itself.
	EXPECT_EQ((std::vector<uint8>{ ARGUMENT_OBJECT, ARGUMENT_INTEGER, ARGUMENT_STRING, ARGUMENT_NIL }), pFunctionA->m_Types);
	ASSERT_TRUE(pFunctionA->m_pLastEvent);
	// addEvent made the type cancellable, so script handlers receive a CancellableEvent.
	EXPECT_EQ(m_Handlers.GetCancellableEventClass(), pFunctionA->m_pLastEvent->GetReflectedClass());

	// removeEventHandler takes only the caller's own handlers.
	CArgumentArray remove, removeMissing;
	remove.AddString("OnCustom");
	EXPECT_TRUE(IsTrue(CallScript("removeEventHandler", remove, RES_A)));
	EXPECT_FALSE(IsTrue(CallScript("removeEventHandler", remove, RES_A)));
	// A null caller owns neither handler and removes nothing.
	EXPECT_FALSE(IsTrue(CallScript("removeEventHandler", remove, nullptr)));
	EXPECT_EQ(1u, pType->GetHandlerCount());
	removeMissing.AddString("OnNothing");
	tCall removed = CallScript("removeEventHandler", removeMissing);
	// An unknown event name is not an error here either; the call just answers false.
	EXPECT_TRUE(removed.m_bOk);
	EXPECT_FALSE(IsTrue(removed));
}

TEST_F(EventsTest, ScriptTriggerReportsPreventionThroughTheEventMethods)
{
	CEventType* pType = m_Handlers.CreateEventType("OnVeto", "", -1, true);
	ReflectedClass* pClass = m_Handlers.GetCancellableEventClass();
	bool bSeenPrevented = false;
	// Calls a CancellableEvent method with the given event as the object it runs on, and returns
	// the method's result.
	auto Method = [&](size_t index, CEvent* pEvent)
	{
		CArgumentArray none;
		CNativeState state(&m_Scripting, RES_A, &none, pEvent);
		EXPECT_TRUE(pClass->m_Methods[index]->Call(&state, 0)) << state.GetError();
		return Strong<CArgument>(state.GetReturnArgument());
	};
	// Three handlers, the first vetoes: all run, the trigger answers true.
	int runs = 0;
	for (int i = 0; i < 3; i++)
	{
		// i is captured by value, so each handler keeps its own index: the first prevents the
		// default and the last reads the flag.
		CRecordingFunction* pFunction = new CRecordingFunction([&, i](CRecordingFunction* pSelf, CArgumentArray*)
		{
			runs++;
			if (i == 0)
				Method(0, pSelf->m_pLastEvent);
			if (i == 2)
				bSeenPrevented = Method(1, pSelf->m_pLastEvent)->ToBoolean();
		});
		pType->AddHandler(new CScriptEventHandler(pFunction), RES_A);
		// The script handler now holds the function; the loop's pointer is not used again.
		pFunction->Release();
	}
	CArgumentArray trigger;
	trigger.AddString("OnVeto");
	tCall call = CallScript("triggerEvent", trigger);
	EXPECT_TRUE(IsTrue(call));
	EXPECT_EQ(3, runs);
	EXPECT_TRUE(bSeenPrevented);

	// A plain event is no CancellableEvent for the methods.
	Strong<CEvent> pPlain = Strong<CEvent>::Adopt(new CEvent(pType));
	CArgumentArray none;
	CNativeState state(&m_Scripting, RES_A, &none, pPlain);
	// preventDefault refuses an object that is no CCancellableEvent, so the call fails.
	EXPECT_FALSE(pClass->m_Methods[0]->Call(&state, 0));
}

TEST_F(EventsTest, ScriptErrorsOfTriggerAndBinding)
{
	m_Handlers.CreateEventType("OnScriptMade", "", -1, true);
	Strong<CTracked> pSource = Strong<CTracked>::Adopt(new CTracked());
	Strong<CRecordingFunction> pFunction = Strong<CRecordingFunction>::Adopt(new CRecordingFunction());

	struct tCase { const char* szFunction; std::function<void(CArgumentArray&)> fill; const char* szError; };
	// Each case must fail the call and put the given text into the error; "not bindable" is
	// expected for a type whose source index was never set.
	const tCase cases[] = {
		{ "triggerEvent", [](CArgumentArray& a) { a.AddString("OnMissing"); }, "Event 'OnMissing' doesn't exist" },
		{ "triggerEvent", [](CArgumentArray& a) { a.AddString("OnScriptMade"); a.AddNumber(1); }, "Expected Instance for argument 2" },
		{ "bindEventHandler", [&](CArgumentArray& a) { a.AddString("OnMissing"); a.AddObject(pSource); AddFunction(a, pFunction); },
			"Event 'OnMissing' doesn't exist" },
		{ "bindEventHandler", [&](CArgumentArray& a) { a.AddString("OnScriptMade"); a.AddObject(pSource); AddFunction(a, pFunction); },
			"Event 'OnScriptMade' is not bindable" },
		{ "addEvent", [](CArgumentArray& a) { a.AddNumber(3); }, "Expected" },
	};
	for (const tCase& c : cases)
	{
		CArgumentArray args;
		c.fill(args);
		tCall call = CallScript(c.szFunction, args);
		EXPECT_FALSE(call.m_bOk) << c.szFunction;
		EXPECT_NE(std::string::npos, call.m_strError.find(c.szError)) << c.szFunction << ": " << call.m_strError;
	}
}

TEST_F(EventsTest, ScriptBindAndUnbind)
{
	CEventType* pType = m_Handlers.CreateEventType("OnHit", "", 1, false);
	pType->SetSourceIndex(0);
	Strong<CTracked> pA = Strong<CTracked>::Adopt(new CTracked());
	Strong<CTracked> pB = Strong<CTracked>::Adopt(new CTracked());
	Strong<CRecordingFunction> pFunction = Strong<CRecordingFunction>::Adopt(new CRecordingFunction());

	CArgumentArray bind, badSource, unbind;
	bind.AddString("onhit");
	bind.AddObject(pA);
	AddFunction(bind, pFunction);
	// The lowercase name still finds OnHit.
	EXPECT_TRUE(IsTrue(CallScript("bindEventHandler", bind, RES_A)));
	badSource.AddString("OnHit");
	badSource.AddString("A");
	AddFunction(badSource, pFunction);
	// A string in the place of the source object makes the call fail.
	EXPECT_FALSE(CallScript("bindEventHandler", badSource, RES_A).m_bOk);

	CArgumentArray byB, byA;
	byB.AddObject(pB);
	byA.AddObject(pA);
	// The only handler is bound to pA, so a trigger from pB runs nothing and reports false.
	EXPECT_FALSE(pType->Trigger(byB));
	EXPECT_TRUE(pType->Trigger(byA));
	EXPECT_EQ(1, pFunction->m_iCalls);

	unbind.AddString("OnHit");
	unbind.AddObject(pA);
	// RES_B did not bind the handler, so it cannot unbind it.
	EXPECT_FALSE(IsTrue(CallScript("unbindEventHandler", unbind, RES_B)));
	EXPECT_TRUE(IsTrue(CallScript("unbindEventHandler", unbind, RES_A)));
	EXPECT_FALSE(IsTrue(CallScript("unbindEventHandler", unbind, RES_A)));
	EXPECT_FALSE(pType->Trigger(byA));
}

TEST_F(EventsTest, AHandlerTriggeringItsOwnEventFailsAtTheLimitWithAnError)
{
	m_Handlers.CreateEventType("OnEcho", "", -1, true);
	// Stands in for a binding: holds a depth guard around the call into its
	// VM, as every language does, and triggers the event again from inside.
	uint32 runs = 0, refused = 0;
	std::vector<tCall> calls;
	// Each Call opens a CScriptCallDepth for its whole body; when Admitted() is false it counts a
	// refusal and returns without running the body.
	class CEchoFunction : public CFunction
	{
	public:
		std::function<void()> m_Body;
		uint32* m_pRefused = nullptr;
		bool Call(CArgumentArray*, CReturnValue*) override
		{
			CScriptCallDepth depth;
			if (!depth.Admitted())
			{
				(*m_pRefused)++;
				return false;
			}
			m_Body();
			return true;
		}
	};
	Strong<CEchoFunction> pFunction = Strong<CEchoFunction>::Adopt(new CEchoFunction());
	pFunction->m_pRefused = &refused;
	// Each run triggers OnEcho again through the script function and stores that call's result
	// once it returns.
	pFunction->m_Body = [&]()
	{
		runs++;
		CArgumentArray again;
		again.AddString("OnEcho");
		calls.push_back(CallScript("triggerEvent", again));
	};
	CArgumentArray add;
	add.AddString("OnEcho");
	AddFunction(add, pFunction);
	ASSERT_TRUE(CallScript("addEventHandler", add).m_bOk);

	CArgumentArray trigger;
	trigger.AddString("OnEcho");
	tCall first = CallScript("triggerEvent", trigger);
	EXPECT_TRUE(first.m_bOk) << first.m_strError;
	// The depth is back to zero once every nested call has returned.
	EXPECT_EQ(0u, CScriptCallDepth::GetDepth());

	// Every level ran; the trigger with no room left failed with the error
	// (which the calling script reports at its place), instead of the binding
	// dropping the call without a word.
	EXPECT_EQ(ScriptLimits::NESTED_CALLS, runs);
	// No refusals: the trigger at the limit failed before entering the function again.
	EXPECT_EQ(0u, refused);
	// The innermost trigger returned first.
	ASSERT_EQ(ScriptLimits::NESTED_CALLS, calls.size());
	// The innermost trigger is pushed first, so front() is the one that hit the limit.
	EXPECT_FALSE(calls.front().m_bOk);
	EXPECT_EQ(ScriptLimits::NESTED_CALLS_ERROR, calls.front().m_strError);
	// Every outer trigger succeeded even though the one nested inside it failed.
	for (size_t i = 1; i < calls.size(); i++)
		EXPECT_TRUE(calls[i].m_bOk) << i << ": " << calls[i].m_strError;
}
