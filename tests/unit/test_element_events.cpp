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
