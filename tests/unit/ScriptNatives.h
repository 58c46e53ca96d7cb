#pragma once
// The natives and classes the script host tests register in every language:
// record, hold, keep and friends that let a test see what a script hands the
// engine, a counted Thing class (with a Special subclass) and a Vec3 value class.
// Each test owns one tScriptWorld that the natives report into.
#include <string>
#include <vector>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinNative.h"
#include "Scripting/Resource.h"

namespace ScriptNatives
{
	using namespace Tavrin3D;

	// How many CThing objects are alive; every test ends with none.
	extern int g_iLiveThings;

	class CThing : public CBaseObject
	{
	public:
		CThing() { g_iLiveThings++; }
		~CThing() override { g_iLiveThings--; }
		int32 m_iHealth = 100;
	};

	// A short text naming the kind and value of an argument, nested values included.
	std::string Describe(CArgument* pArgument);

	// What the natives hand out and what they were given. The test holds the
	// world; the strong references here keep script values alive until cleared.
	struct tScriptWorld
	{
		ReflectedClass* m_pThingClass = nullptr;
		ReflectedClass* m_pVec3Class = nullptr;
		Strong<CArgument> m_pValue;            // what makeValue returns
		std::vector<std::string> m_Recorded;   // what record was given
		Strong<CFunction> m_pKept;             // what keep was given
		std::vector<Strong<CArgument>> m_Held; // the argument values hold was given, kept as they are

		// The last value hold was given, or null.
		CArgument* LastHeld() const { return m_Held.empty() ? nullptr : m_Held.back().Get(); }
		// Drops every script value the world keeps.
		void Clear();
	};

	// A Thing of the world's Thing class with the given health, counted once.
	CThing* NewThing(tScriptWorld* pWorld, int32 iHealth);
	// The Thing a method or property was called on; raises "No thing" when there is none.
	CThing* ThisThing(CNativeState* pState, void* pWorld);

	bool NativeRecord(CNativeState* pState, int, void* pWorld);
	bool NativeDescribe(CNativeState* pState, int, void*);

	// The x, y or z of a Vec3 (component 0, 1 or 2).
	template<int iComponent>
	bool Vec3Get(CNativeState* pState, int, void* pWorld)
	{
		CBaseObject* pObject = nullptr;
		if (!pState->GetThis(static_cast<tScriptWorld*>(pWorld)->m_pVec3Class, &pObject) || !pObject)
			return pState->Error("No vector");
		const CVector3D& vec = static_cast<CObjectValue<CVector3D>*>(pObject)->m_Value;
		pState->ReturnNumber(iComponent == 0 ? vec.x : iComponent == 1 ? vec.y : vec.z);
		return true;
	}

	// Registers the shared natives and classes in the global namespace; keep takes
	// a function of the given signature letter ('f', or 'c' for a Squirrel closure).
	void RegisterScriptNatives(ReflectedNamespace& global, tScriptWorld& world, const char* szKeepSignature);
}
