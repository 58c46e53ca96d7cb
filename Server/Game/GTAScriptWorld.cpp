// The game's script natives of the world clock and weather: gta.time
// (minute duration, hour, minute, second, day), gta.weather, forceWeather and
// the GTA III bridge switch.
#include <cmath>
#include "GTAScriptAPI.h"
#include "GTAScriptArguments.h"
#include "World.h"

using namespace Tavrin3D;
using namespace GTAScript;

namespace
{
	// Reaches the world through the manager given as user data. Unlike the server natives, none of
	// these checks for a null world, so the manager must hold its world whenever a script calls
	// them.
	CWorld* World(void* pUser)
	{
		return Manager(pUser)->GetWorld();
	}

	bool FunctionTimeGetMinuteDuration(CNativeState* pState, int, void* pUser)
	{
		pState->ReturnNumber(World(pUser)->GetMinuteDuration());
		return true;
	}

	bool FunctionTimeSetMinuteDuration(CNativeState* pState, int, void* pUser)
	{
		double dDuration = 0.0;
		if (!CheckFiniteNumber(pState, 0, dDuration))
			return false;
		// SetMinuteDuration refuses values outside 0.001 to 4294967 seconds and changes nothing
		// then. The refused value is echoed in the error.
		if (!World(pUser)->SetMinuteDuration(dDuration))
			return pState->Error("Invalid minute duration %g", dDuration);
		return true;
	}

	bool FunctionTimeGetHour(CNativeState* pState, int, void* pUser)
	{
		pState->ReturnNumber((int32)World(pUser)->GetClock().GetHour());
		return true;
	}

	bool FunctionTimeSetHour(CNativeState* pState, int, void* pUser)
	{
		int64 iHour = 0;
		if (!pState->CheckNumber(0, iHour))
			return false;
		// Any 64-bit hour is passed on, and the clock carries it into days. With minute m, 25
		// becomes 01:m of the next day and -1 becomes 23:m of the day before.
		World(pUser)->SetHour(iHour);
		return true;
	}

	bool FunctionTimeGetMinute(CNativeState* pState, int, void* pUser)
	{
		pState->ReturnNumber((int32)World(pUser)->GetClock().GetMinute());
		return true;
	}

	bool FunctionTimeSetMinute(CNativeState* pState, int, void* pUser)
	{
		int64 iMinute = 0;
		if (!pState->CheckNumber(0, iMinute))
			return false;
		// The minute carries in the same way: 90 becomes minute 30 of the following hour.
		World(pUser)->SetMinute(iMinute);
		return true;
	}

	bool FunctionTimeGetSecond(CNativeState* pState, int, void* pUser)
	{
		// The seconds come from whole thousandths of a minute, so they move in steps of 0.06.
		pState->ReturnNumber((float)World(pUser)->GetClock().GetSecond());
		return true;
	}

	bool FunctionTimeSetSecond(CNativeState* pState, int, void* pUser)
	{
		double dSecond = 0.0;
		if (!CheckFiniteNumber(pState, 0, dSecond))
			return false;
		// Seconds too many to count in thousandths of a minute are no time either.
		if (!World(pUser)->SetSecond(dSecond))
			return pState->Error("Invalid second %g", dSecond);
		return true;
	}

	bool FunctionTimeGetDay(CNativeState* pState, int, void* pUser)
	{
		// The day is a 32-bit count. Returning it as a double keeps values above 2^31 exact and
		// positive.
		pState->ReturnNumber((double)World(pUser)->GetClock().GetDay());
		return true;
	}

	bool FunctionTimeSetDay(CNativeState* pState, int, void* pUser)
	{
		double dDay = 0.0;
		if (!CheckFiniteNumber(pState, 0, dDay))
			return false;
		dDay = std::trunc(dDay);
		// Fractions are cut toward zero first, so 3.9 gives day 3, and -0.5 becomes -0, which
		// passes as day 0. The upper bound is the largest uint32, so the cast below stays in
		// range.
		if (dDay < 0.0 || dDay > 4294967295.0)
			return pState->Error("Invalid day %g", dDay);
		World(pUser)->SetDay((uint32_t)dDay);
		return true;
	}

	// A weather id: it goes to clients as one byte.
	bool CheckWeather(CNativeState* pState, size_t n, uint8_t& ucWeather)
	{
		int64 iWeather = 0;
		if (!pState->CheckNumber(n, iWeather))
			return false;
		// Ids outside one byte are refused rather than wrapped, so 256 raises an error instead of
		// becoming 0.
		if (iWeather < 0 || iWeather > 255)
			return pState->Error("Invalid weather id %lld", (long long)iWeather);
		ucWeather = (uint8_t)iWeather;
		return true;
	}

	bool FunctionGTAGetWeather(CNativeState* pState, int, void* pUser)
	{
		pState->ReturnNumber((int32)World(pUser)->GetWeather());
		return true;
	}

	bool FunctionGTASetWeather(CNativeState* pState, int, void* pUser)
	{
		uint8_t ucWeather = 0;
		if (!CheckWeather(pState, 0, ucWeather))
			return false;
		World(pUser)->SetWeather(ucWeather);
		return true;
	}

	bool FunctionGTAForceWeather(CNativeState* pState, int, void* pUser)
	{
		uint8_t ucWeather = 0;
		if (!CheckWeather(pState, 0, ucWeather))
			return false;
		World(pUser)->ForceWeather(ucWeather);
		return true;
	}

	bool FunctionGTAGetSSVBridgeEnabled(CNativeState* pState, int, void* pUser)
	{
		pState->ReturnBoolean(World(pUser)->IsSSVBridgeEnabled());
		return true;
	}

	bool FunctionGTASetSSVBridgeEnabled(CNativeState* pState, int, void* pUser)
	{
		bool bEnabled = false;
		if (!pState->CheckBoolean(0, bEnabled))
			return false;
		World(pUser)->SetSSVBridgeEnabled(bEnabled);
		return true;
	}

}

void RegisterWorldFunctions(CGTAServerManager* pManager, CScripting*)
{
	void* pUser = pManager;
	ReflectedNamespace* pGTA = pManager->GetNamespace();
	// time is a namespace inside the manager's game namespace, so RegisterClasses must already
	// have created that namespace.
	ReflectedNamespace* pTime = pGTA->AddNamespace("time");
	pTime->AddProperty(pUser, "minuteDuration", ARGUMENT_INTEGER, FunctionTimeGetMinuteDuration, FunctionTimeSetMinuteDuration);
	pTime->AddProperty(pUser, "hour", ARGUMENT_INTEGER, FunctionTimeGetHour, FunctionTimeSetHour);
	pTime->AddProperty(pUser, "minute", ARGUMENT_INTEGER, FunctionTimeGetMinute, FunctionTimeSetMinute);
	pTime->AddProperty(pUser, "second", ARGUMENT_FLOAT, FunctionTimeGetSecond, FunctionTimeSetSecond);
	pTime->AddProperty(pUser, "day", ARGUMENT_FLOAT, FunctionTimeGetDay, FunctionTimeSetDay);
	pGTA->AddProperty(pUser, "weather", ARGUMENT_INTEGER, FunctionGTAGetWeather, FunctionGTASetWeather);
	// forceWeather is a function taking one integer. The weather property above uses the same
	// checked id through SetWeather.
	pGTA->RegisterFunction("forceWeather", "i", FunctionGTAForceWeather, pUser);
	pGTA->AddProperty(pUser, "ssvBridgeEnabled", ARGUMENT_BOOLEAN, FunctionGTAGetSSVBridgeEnabled, FunctionGTASetSSVBridgeEnabled);
}
