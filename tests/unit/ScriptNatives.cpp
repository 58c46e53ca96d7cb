// The natives and classes the script host tests share across languages.
#include "ScriptNatives.h"
#include <algorithm>
#include <cstdio>

namespace ScriptNatives
{
	// ScriptHostTest's TearDown expects this count back at zero after every test, and liveThings
	// hands its current value to scripts.
	int g_iLiveThings = 0;

	// Turns an argument into tagged text, so one string shows both the type and the value: integer
	// 5 gives "int:5", a null pointer gives "none", and an array of nil and true gives
	// "[nil,bool:true]".
	std::string Describe(CArgument* pArgument)
	{
		if (!pArgument)
			return "none";
		switch (pArgument->GetType())
		{
		case ARGUMENT_NIL: return "nil";
		case ARGUMENT_UNDEFINED: return "undefined";
		case ARGUMENT_BOOLEAN: return pArgument->ToBoolean() ? "bool:true" : "bool:false";
		case ARGUMENT_INTEGER: { int32 i = 0; pArgument->ToNumber(i); return "int:" + std::to_string(i); }
		case ARGUMENT_LONGINTEGER: { int64 i = 0; pArgument->ToNumber(i); return "long:" + std::to_string(i); }
		// %.9g prints enough digits to show a float's rounding, so 0.1f becomes
		// "float:0.100000001". A double uses plain %g (six significant digits), so 0.1 becomes
		// "double:0.1".
		case ARGUMENT_FLOAT: { float f = 0; pArgument->ToNumber(f); char sz[64]; snprintf(sz, sizeof(sz), "float:%.9g", f); return sz; }
		case ARGUMENT_DOUBLE: { double d = 0; pArgument->ToNumber(d); char sz[64]; snprintf(sz, sizeof(sz), "double:%g", d); return sz; }
		case ARGUMENT_STRING: { size_t length = 0; const TChar* p = pArgument->ToString(&length); return "string:" + std::string(p, length); }
		case ARGUMENT_BYTES:
		{
			CArgumentBytes* pBytes = static_cast<CArgumentBytes*>(pArgument);
			std::string text = "bytes:";
			for (size_t i = 0; i < pBytes->GetLength(); i++)
				text += std::to_string(pBytes->GetData()[i]) + (i + 1 < pBytes->GetLength() ? "," : "");
			return text;
		}
		case ARGUMENT_FUNCTION: return "function";
		case ARGUMENT_LUAREF: return "luaref";
		case ARGUMENT_SQREF: return "sqref";
		case ARGUMENT_JSVALUE: return "jsvalue";
		case ARGUMENT_OBJECT: return "object";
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
			for (size_t i = 0; i < pArray->GetCount(); i++)
				text += (i ? "," : "") + Describe(pArray->Get(i));
			return text + "]";
		}
		case ARGUMENT_MAP:
		{
			CArgumentMap* pMap = static_cast<CArgumentMap*>(pArgument);
			std::vector<std::string> entries;
			for (const auto& entry : *pMap)
				entries.push_back(entry.first + "=" + Describe(entry.second));
			// The "key=value" texts are sorted, so the result does not depend on the map's
			// iteration order: entries b=1 and a=nil give "{a=nil,b=int:1}".
			std::sort(entries.begin(), entries.end());
			std::string text = "{";
			for (size_t i = 0; i < entries.size(); i++)
				text += (i ? "," : "") + entries[i];
			return text + "}";
		}
		// Any type not listed above shows its numeric type value after "tag:".
		default: return std::string("tag:") + std::to_string(pArgument->GetType());
		}
	}

	// Drops the kept function, the value and the held arguments. TearDown calls this before it
	// destroys the environments and deletes the scripting object.
	void tScriptWorld::Clear()
	{
		m_pKept = nullptr;
		m_pValue = nullptr;
		m_Held.clear();
	}

	// Sets the Thing class so that GetThis and CheckClass recognise the object. The caller gets
	// NewThing's reference and must release it.
	CThing* NewThing(tScriptWorld* pWorld, int32 iHealth)
	{
		CThing* pThing = new CThing();
		pThing->SetReflectedClass(pWorld->m_pThingClass);
		pThing->m_iHealth = iHealth;
		return pThing;
	}

	// On a call whose this is not a Thing, this reports "No thing" and returns null; every caller
	// then returns false.
	CThing* ThisThing(CNativeState* pState, void* pWorld)
	{
		CBaseObject* pObject = nullptr;
		if (!pState->GetThis(static_cast<tScriptWorld*>(pWorld)->m_pThingClass, &pObject) || !pObject)
		{
			pState->Error("No thing");
			return nullptr;
		}
		return static_cast<CThing*>(pObject);
	}

	bool NativeDescribe(CNativeState* pState, int, void*)
	{
		std::string text;
		// Each argument's Describe text is joined with single spaces, so two arguments give "X Y".
		for (size_t i = 0; i < pState->GetArgumentCount(); i++)
			text += (i ? " " : "") + Describe(pState->GetArgument(i));
		pState->ReturnString(text.c_str(), text.size());
		return true;
	}

	bool NativeRecord(CNativeState* pState, int, void* pWorld)
	{
		// Adds one entry per call and describes only the first argument.
		static_cast<tScriptWorld*>(pWorld)->m_Recorded.push_back(Describe(pState->GetArgument(0)));
		return true;
	}

	namespace
	{
		bool NativeHold(CNativeState* pState, int, void* pWorld)
		{
			for (size_t i = 0; i < pState->GetArgumentCount(); i++)
				static_cast<tScriptWorld*>(pWorld)->m_Held.push_back(pState->GetArgument(i));
			return true;
		}

		bool NativeMakeValue(CNativeState* pState, int, void* pWorld)
		{
			pState->Return(static_cast<tScriptWorld*>(pWorld)->m_pValue.Get());
			return true;
		}

		bool NativeNeedNumber(CNativeState* pState, int, void*)
		{
			int32 i = 0;
			// On a non-number it returns false and hands no result. Otherwise it doubles the
			// value: needNumber(21) gives 42.
			if (!pState->CheckNumber(0, i))
				return false;
			pState->ReturnNumber(i * 2);
			return true;
		}

		// Returns false without calling Error, so the host sees a failure that carries no message
		// of its own.
		bool NativeFailSilently(CNativeState*, int, void*) { return false; }

		bool NativeTwo(CNativeState* pState, int, void*)
		{
			// Hands back two results, 1 then 2.
			pState->ReturnNumber(1);
			pState->ReturnNumber(2);
			return true;
		}

		bool NativeKeep(CNativeState* pState, int, void* pWorld)
		{
			CFunction* pFunction = pState->CheckFunction(0);
			if (!pFunction)
				return false;
			// The function stays in the world until Clear, and callKept invokes it later.
			static_cast<tScriptWorld*>(pWorld)->m_pKept = pFunction;
			return true;
		}

		// The calling resource's name and whether the resource counts its script as running.
		bool NativeWhoAmI(CNativeState* pState, int, void*)
		{
			CResource* pResource = pState->GetResource();
			std::string text = pResource ? pResource->GetName() + (pResource->IsRunningScript() ? " running" : " idle") : "none";
			pState->ReturnString(text.c_str());
			return true;
		}

		bool NativeCallKept(CNativeState* pState, int, void* pWorld)
		{
			CReturnValue result;
			// Calls the kept function with no this. If that call fails, the error text is "kept
			// function failed"; otherwise its return value is passed on.
			if (!static_cast<tScriptWorld*>(pWorld)->m_pKept->Call(nullptr, &result))
				return pState->Error("kept function failed");
			pState->Return(result.GetReturnArgument());
			return true;
		}

		bool NativeTakeThing(CNativeState* pState, int, void* pWorld)
		{
			CBaseObject* pObject = nullptr;
			if (!pState->CheckClass(static_cast<tScriptWorld*>(pWorld)->m_pThingClass, 0, false, &pObject))
				return false;
			// Returns the health of the Thing passed as the first argument.
			pState->ReturnNumber(static_cast<CThing*>(pObject)->m_iHealth);
			return true;
		}

		bool NativeLiveThings(CNativeState* pState, int, void*)
		{
			pState->ReturnNumber((int32)g_iLiveThings);
			return true;
		}

		bool ThingConstruct(CNativeState* pState, int, void* pWorld)
		{
			// Health defaults to 100 when no argument is given, so Thing() has 100 and Thing(50)
			// has 50.
			int32 iHealth = 100;
			if (pState->GetArgumentCount() > 0 && !pState->CheckNumber(0, iHealth))
				return false;
			CThing* pThing = NewThing(static_cast<tScriptWorld*>(pWorld), iHealth);
			pState->ReturnObject(pThing);
			// Drops NewThing's reference once the object has been handed to the script.
			pThing->Release();
			return true;
		}

		bool ThingGetHealth(CNativeState* pState, int, void* pWorld)
		{
			CThing* pThing = ThisThing(pState, pWorld);
			if (!pThing)
				return false;
			pState->ReturnNumber(pThing->m_iHealth);
			return true;
		}

		bool ThingSetHealth(CNativeState* pState, int, void* pWorld)
		{
			CThing* pThing = ThisThing(pState, pWorld);
			// The setter writes straight into m_iHealth through CheckNumber, and fails when this
			// is not a Thing or the value is not a number.
			return pThing && pState->CheckNumber(0, pThing->m_iHealth);
		}

		bool ThingHeal(CNativeState* pState, int, void* pWorld)
		{
			CThing* pThing = ThisThing(pState, pWorld);
			if (!pThing)
				return false;
			// Each heal adds 10 and returns the new health, so 100 becomes 110.
			pThing->m_iHealth += 10;
			pState->ReturnNumber(pThing->m_iHealth);
			return true;
		}

		bool Vec3Construct(CNativeState* pState, int, void* pWorld)
		{
			CObjectValue<CVector3D>* pVec = new CObjectValue<CVector3D>();
			pVec->SetReflectedClass(static_cast<tScriptWorld*>(pWorld)->m_pVec3Class);
			float rgf[3] = {0, 0, 0};
			for (size_t i = 0; i < 3 && i < pState->GetArgumentCount(); i++)
				pState->CheckNumber(i, rgf[i]);
			pVec->m_Value = CVector3D(rgf[0], rgf[1], rgf[2]);
			pState->ReturnObject(pVec);
			pVec->Release();
			return true;
		}
	}

	void RegisterScriptNatives(ReflectedNamespace& global, tScriptWorld& world, const char* szKeepSignature)
	{
		// The signature of keep comes from the host traits. ScriptHostTest calls this before the
		// VM is created.
		global.RegisterFunction("describe", "*", NativeDescribe, nullptr);
		global.RegisterFunction("record", "*", NativeRecord, &world);
		global.RegisterFunction("hold", "*", NativeHold, &world);
		global.RegisterFunction("makeValue", "", NativeMakeValue, &world);
		global.RegisterFunction("needNumber", "i", NativeNeedNumber, nullptr);
		global.RegisterFunction("failSilently", "", NativeFailSilently, nullptr);
		global.RegisterFunction("two", "", NativeTwo, nullptr);
		global.RegisterFunction("keep", szKeepSignature, NativeKeep, &world);
		global.RegisterFunction("whoAmI", "", NativeWhoAmI, nullptr);
		global.RegisterFunction("callKept", "", NativeCallKept, &world);
		global.RegisterFunction("takeThing", "x", NativeTakeThing, &world);
		global.RegisterFunction("liveThings", "", NativeLiveThings, nullptr);

		ReflectedClass* pThing = global.NewClass("Thing", nullptr);
		world.m_pThingClass = pThing;
		pThing->RegisterConstructor("|i", ThingConstruct, &world);
		pThing->AddProperty(&world, "health", ARGUMENT_INTEGER, ThingGetHealth, ThingSetHealth);
		// "fixed" has no setter, so it reads the same health value as "health" but cannot be
		// written.
		pThing->AddProperty(&world, "fixed", ARGUMENT_INTEGER, ThingGetHealth, (NativeFunction)nullptr);
		pThing->RegisterFunction("heal", "t", ThingHeal, &world);
		// Special derives from Thing and shares its constructor. Because ThingConstruct sets the
		// Thing class, an object built through Special carries the Thing class.
		global.NewClass("Special", pThing)->RegisterConstructor("|i", ThingConstruct, &world);

		world.m_pVec3Class = global.NewClass("Vec3", nullptr);
		world.m_pVec3Class->RegisterConstructor("|fff", Vec3Construct, &world);
		// "x" is read-only and reads component 0 through Vec3Get<0>.
		world.m_pVec3Class->AddProperty(&world, "x", ARGUMENT_FLOAT, Vec3Get<0>, (NativeFunction)nullptr);
	}
}
