// The typed access to an element's position, rotation and velocity, as the
// script hosts reach it (one call state kept from access to access, 'this'
// lent): every check and error of the getter and setter natives it stands
// beside, whatever object, class and value it is given, in any order.
#include <gtest/gtest.h>
#include <cmath>
#include <limits>
#include <string>
#include <vector>
#include "Engine/TavrinNative.h"
#include "Multiplayer/NetObjectAPI.h"
#include "Network/NetCompatibilityShim.h"
#include "GTAServerManager.h"
#include "Elements/Blip.h"
#include "Elements/Ped.h"
#include "Elements/Vehicle.h"

using namespace Tavrin3D;

namespace
{
	// The element and game classes with their natives, on a manager that
	// hands out ids as the server's does.
	class ElementVectorAccessTest : public ::testing::Test
	{
	protected:
		ElementVectorAccessTest() : m_Manager(nullptr, nullptr)
		{
			m_Manager.SetEventSink(&m_Sink);
			RegisterNetObjectFunctions(&m_Scripting, &m_Manager);
			m_Manager.RegisterFunctions(&m_Scripting);
		}

		~ElementVectorAccessTest() override
		{
			for (CNetObject* pElement : m_Elements)
				if (!pElement->IsDestroyed())
					m_Manager.DestroyObject(pElement, true, false);
			m_Elements.clear();
			m_Manager.SetEventSink(nullptr);
		}

		template<class T> T* Add(T* pElement)
		{
			m_Manager.RegisterNetObject(pElement);
			m_Elements.emplace_back(pElement);
			pElement->Release();
			return pElement;
		}

		ReflectedProperty* Property(eGTAClass kind, const char* szName)
		{
			return m_Manager.GetClass(kind)->GetProperty(szName);
		}

		CNetCompatibilityShim m_Sink;
		CGTAServerManager m_Manager;
		CScripting m_Scripting;
		std::vector<Strong<CNetObject>> m_Elements;
	};

	// What an access gave: done or not, the error text, the value read.
	struct tOutcome
	{
		bool m_bDone;
		std::string m_Error;
		CVector3D m_Value;
	};

	// Through the typed access, on a state kept by the caller as a host keeps it.
	tOutcome Typed(CNativeState& state, const ReflectedProperty* pProperty, CBaseObject* pThis, const CVector3D* pValue)
	{
		state.Reset();
		state.LendThis(pThis);
		g_szError[0] = '\0';
		tOutcome outcome = {};
		outcome.m_bDone = pValue ? pProperty->SetVector3(&state, *pValue) : pProperty->GetVector3(&state, outcome.m_Value);
		outcome.m_Error = state.GetError();
		state.LendThis(nullptr);
		return outcome;
	}

	// Through the getter or setter native, on a state of its own.
	tOutcome Native(const ReflectedProperty* pProperty, CBaseObject* pThis, const CVector3D* pValue)
	{
		CArgumentArray arguments;
		if (pValue)
		{
			Strong<CArgument> pArgument = Strong<CArgument>::Adopt(new CArgumentVector3D(*pValue));
			arguments.Add(pArgument);
		}
		CNativeState state(nullptr, nullptr, &arguments, pThis);
		g_szError[0] = '\0';
		tOutcome outcome = {};
		outcome.m_bDone = pValue ? pProperty->Set(&state) : pProperty->Get(&state);
		if (!outcome.m_bDone && !state.HasError())
			state.SetErrorText(g_szError);
		outcome.m_Error = state.GetError();
		if (!pValue && outcome.m_bDone)
		{
			EXPECT_TRUE(state.GetReturnArgument()->ToVector3D(outcome.m_Value));
		}
		return outcome;
	}
}

// Every pair of 'this' and value, through the typed access on one kept
// state and through the natives: the same outcome, and the error each
// refusal has always had.
TEST_F(ElementVectorAccessTest, TypedAccessKeepsEveryCheckOfTheNatives)
{
	CServerVehicle* pVehicle = Add(new CServerVehicle(&m_Manager));
	CServerPed* pPed = Add(new CServerPed(&m_Manager));
	CServerBlip* pBlip = Add(new CServerBlip(&m_Manager));
	CServerVehicle* pGone = Add(new CServerVehicle(&m_Manager));
	m_Manager.DestroyObject(pGone, true, false);
	ASSERT_TRUE(pGone->IsDestroyed());
	// An object merely given a game class is no element.
	Strong<CBaseObject> pImpostor = Strong<CBaseObject>::Adopt(new CBaseObject());
	pImpostor->SetReflectedClass(m_Manager.GetClass(GTA_CLASS_VEHICLE));
	Strong<CBaseObject> pWorldly = Strong<CBaseObject>::Adopt(new CBaseObject());
	pWorldly->SetReflectedClass(m_Manager.GetClass(GTA_CLASS_WORLD));

	struct tProperty
	{
		eGTAClass m_Kind;
		const char* m_szName;
		const char* m_szUnread;   // by an element that has no such value
		const char* m_szRefused;
		const char* m_szClass;   // of 'this'
	};
	const tProperty rgProperties[] = {
		{ GTA_CLASS_ENTITY, "position", "Unable to get position", "Unable to set position", "Element" },
		{ GTA_CLASS_ENTITY, "rotation", "Unable to get rotation", "Unable to set the rotation", "Element" },
		{ GTA_CLASS_PHYSICAL, "velocity", "", "Expected a vector of finite numbers within 100000 for argument 1", "Physical" },
	};
	const float fNaN = std::numeric_limits<float>::quiet_NaN(), fInf = std::numeric_limits<float>::infinity();
	struct tValue
	{
		CVector3D m_Value;
		bool m_bWorld;
	};
	const tValue rgValues[] = {
		{ CVector3D(1.0f, -2.5f, 3.0f), true }, { CVector3D(100000.0f, -100000.0f, 0.0f), true },
		{ CVector3D(-0.0f, 1e-40f, 0.0f), true }, { CVector3D(100000.01f, 0.0f, 0.0f), false },
		{ CVector3D(0.0f, -1e6f, 0.0f), false }, { CVector3D(0.0f, 0.0f, fNaN), false },
		{ CVector3D(fInf, 0.0f, 0.0f), false }, { CVector3D(0.0f, -fInf, 0.0f), false },
	};
	struct tThis
	{
		const char* m_szName;
		CBaseObject* m_pThis;
		bool m_bPhysical;   // false: refused by velocity for its class
		bool m_bTurns;   // false: has no rotation to read or write
		const char* m_szRefusal;   // null: accepted by all three; "class": the property's class expected
	};
	const tThis rgThis[] = {
		{ "vehicle", pVehicle, true, true, nullptr }, { "ped", pPed, true, true, nullptr },
		{ "blip", pBlip, false, false, nullptr }, { "destroyed vehicle", pGone, true, true, "The element has been destroyed" },
		{ "impostor", pImpostor, true, true, "class" }, { "world", pWorldly, false, true, "class" },
		{ "nothing", nullptr, true, true, "'this' is null" },
	};

	CNativeState kept;
	// The same accesses twice over, in two orders, on the one kept state.
	for (int round = 0; round < 2; round++)
	{
		for (const tProperty& property : rgProperties)
		{
			const ReflectedProperty* pProperty = Property(property.m_Kind, property.m_szName);
			ASSERT_NE(nullptr, pProperty);
			ASSERT_TRUE(pProperty->HasVector3Getter() && pProperty->HasVector3Setter());
			for (size_t t = 0; t < std::size(rgThis); t++)
			{
				const tThis& self = rgThis[round ? std::size(rgThis) - 1 - t : t];
				std::string refusal;
				if (self.m_szRefusal)
					refusal = std::string(self.m_szRefusal) == "class" ? std::string(property.m_szClass) + " expected for 'this'"
																	   : self.m_szRefusal;
				else if (!self.m_bPhysical && property.m_Kind == GTA_CLASS_PHYSICAL)
					refusal = "Physical expected for 'this'";
				// What an element without the value answers, once 'this' passed.
				bool bLacks = refusal.empty() && !self.m_bTurns && std::string(property.m_szName) == "rotation";

				SCOPED_TRACE(std::string(property.m_szName) + " of " + self.m_szName);
				tOutcome typed = Typed(kept, pProperty, self.m_pThis, nullptr);
				tOutcome native = Native(pProperty, self.m_pThis, nullptr);
				EXPECT_EQ(refusal.empty() && !bLacks, typed.m_bDone);
				EXPECT_EQ(bLacks ? property.m_szUnread : refusal, typed.m_Error);
				EXPECT_EQ(native.m_bDone, typed.m_bDone);
				EXPECT_EQ(native.m_Error, typed.m_Error);
				EXPECT_EQ(native.m_Value, typed.m_Value);

				for (const tValue& value : rgValues)
				{
					SCOPED_TRACE(std::to_string(value.m_Value.x) + ", " + std::to_string(value.m_Value.y) + ", " +
						std::to_string(value.m_Value.z));
					std::string expected = !refusal.empty() ? refusal : value.m_bWorld && !bLacks ? "" : property.m_szRefused;
					tOutcome typedSet = Typed(kept, pProperty, self.m_pThis, &value.m_Value);
					EXPECT_EQ(expected.empty(), typedSet.m_bDone);
					EXPECT_EQ(expected, typedSet.m_Error);
					tOutcome typedRead = Typed(kept, pProperty, self.m_pThis, nullptr);
					tOutcome nativeSet = Native(pProperty, self.m_pThis, &value.m_Value);
					EXPECT_EQ(nativeSet.m_bDone, typedSet.m_bDone);
					EXPECT_EQ(nativeSet.m_Error, typedSet.m_Error);
					tOutcome nativeRead = Native(pProperty, self.m_pThis, nullptr);
					// Both wrote the same, or neither wrote.
					EXPECT_EQ(nativeRead.m_Value, typedRead.m_Value);
					// A place or a speed reads back as written (a turn as its angles).
					if (typedSet.m_bDone && std::string(property.m_szName) != "rotation")
					{
						EXPECT_EQ(value.m_Value, typedRead.m_Value);
					}
				}
			}
		}
	}
}
