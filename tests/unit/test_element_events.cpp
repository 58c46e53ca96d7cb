// The networked-object manager's event types: OnElementDestroy can hold back
// the destruction of an object without id, never of a registered one, and the
// handlers bound to a destroyed object go with it.
#include <functional>
#include <gtest/gtest.h>
#include "Engine/TavrinContext.h"
#include "Multiplayer/NetObject.h"
#include "Multiplayer/NetObjectMgr.h"
#include "Scripting/Events.h"
#include "Scripting/ResourceMgr.h"

using namespace Tavrin3D;
using namespace Tavrin3D::EventHandlers;

namespace
{
	class CPreventingHandler : public CEventHandler
	{
	public:
		explicit CPreventingHandler(int* piCalls) : m_piCalls(piCalls) {}
		void Execute(CEvent* pEvent, const TChar*, const CArgumentArray&) override
		{
			(*m_piCalls)++;
			if (CCancellableEvent* pCancellable = dynamic_cast<CCancellableEvent*>(pEvent))
				pCancellable->PreventDefault();
		}
		int* m_piCalls;
	};
}

TEST(ElementEvents, DestroyEventAndBoundHandlers)
{
	Context context;
	CResourceMgr resources(&context);
	{
		CNetObjectMgr manager(&resources, true);
		ASSERT_NE(nullptr, manager.GetDestroyEvent());
		EXPECT_NE(nullptr, resources.GetEventHandlers()->FindEventType("onelementstreamin"));
		EXPECT_NE(nullptr, resources.GetEventHandlers()->FindEventType("OnElementStreamOut"));

		int iCalls = 0;
		ASSERT_TRUE(manager.GetDestroyEvent()->AddHandler(new CPreventingHandler(&iCalls), nullptr));

		// Without a transport the object keeps id -1: the event can hold it back, unless forced.
		Strong<CNetObject> pObject = Strong<CNetObject>::Adopt(new CNetObject(&manager));
		ASSERT_TRUE(manager.RegisterNetObject(pObject));
		EXPECT_FALSE(manager.DestroyObject(pObject, false, false));
		EXPECT_EQ(1, iCalls);
		EXPECT_TRUE(pObject->IsRegistered());

		// A handler bound to the object goes with it.
		int iBoundCalls = 0;
		ASSERT_TRUE(manager.GetDestroyEvent()->AddHandler(new CPreventingHandler(&iBoundCalls), nullptr, pObject));
		EXPECT_TRUE(manager.DestroyObject(pObject, false, true));
		EXPECT_FALSE(pObject->IsRegistered());
		EXPECT_EQ(1, manager.GetDestroyEvent()->GetHandlerCount());
	}
}

// A networked object inside an argument list travels as its id and reads back
// as the object through the registry the list names.
TEST(ElementEvents, NetObjectValuesInArgumentLists)
{
	CNetObjectMgr manager(nullptr, true);

	// A list of one networked object (tag 6) with the id 42, which names no object.
	uint8 bytes[] = { 1, ARGUMENT_NETOBJECT, 42, 0, 0, 0 };
	Strong<CMemoryStream> pStream = Strong<CMemoryStream>::Adopt(new CMemoryStream(bytes, sizeof(bytes), STREAM_ACCESS_READ));
	Strong<CArgumentArray> pList = Strong<CArgumentArray>::Adopt(new CArgumentArray());
	pList->SetContext(&manager);
	ASSERT_TRUE(pList->Read(pStream));
	ASSERT_EQ(1u, pList->GetCount());
	CArgumentNetObject* pValue = dynamic_cast<CArgumentNetObject*>(pList->Get(0));
	ASSERT_NE(nullptr, pValue);
	EXPECT_EQ(42, pValue->GetId());
	EXPECT_EQ(nullptr, pValue->GetNetObject());
}
