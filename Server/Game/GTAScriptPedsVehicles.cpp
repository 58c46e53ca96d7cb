// The rest of the game's script natives: the world clock and weather, the
// Ped, Vehicle and Train classes, the game's client properties and
// functions, GTA IV matchmaking and the game's members of the server
// namespace. Every native takes the element manager as its user pointer.
#include <cmath>
#include <cstdio>
#include <cstring>
#include "GTAScriptAPI.h"
#include "GTAServer.h"
#include "GTAServerManager.h"
#include "World.h"
#include "Elements/Ped.h"
#include "Elements/Train.h"
#include "Elements/Vehicle.h"
#include "Engine/TavrinStream.h"
#include "Engine/TavrinHash.h"

using namespace Tavrin3D;

namespace
{
	// Packets to a single client about its own state.
	enum eClientPacket : uint32_t
	{
		CLIENT_PACKET_FADE_CAMERA = 108,
		CLIENT_PACKET_QUICK_MATCH = 135,
		CLIENT_PACKET_HOST_SESSION = 136,
		CLIENT_PACKET_JOIN_SESSION = 137,
		CLIENT_PACKET_CAMERA_INTERIOR = 151,
	};

	// Bits of the fade packet's flags.
	enum : uint8_t { FADE_IN = 1 << 0, FADE_COLOUR = 1 << 1 };

	// The largest vehicle lock status.
	enum { MAX_LOCKED_STATUS = 6 };

	// Opaque black, the default of the last two RGB colours.
	const uint32_t OPAQUE_BLACK = 0xFF000000u;

	CGTAServerManager* Manager(void* pUser)
	{
		return static_cast<CGTAServerManager*>(pUser);
	}

	CWorld* World(void* pUser)
	{
		return Manager(pUser)->GetWorld();
	}

	bool OptionalNumber(CNativeState* pState, size_t n, int64& iValue)
	{
		return pState->GetArgumentCount() <= n || pState->CheckNumber(n, iValue);
	}

	bool OptionalBoolean(CNativeState* pState, size_t n, bool& bValue)
	{
		return pState->GetArgumentCount() <= n || pState->CheckBoolean(n, bValue);
	}

	// A number argument that must be finite: NaN or infinity from a script
	// would otherwise end up in the element and in every packet about it.
	bool CheckFiniteNumber(CNativeState* pState, size_t n, double& dValue)
	{
		if (!pState->CheckNumber(n, dValue))
			return false;
		if (!std::isfinite(dValue))
			return pState->Error("Expected a finite number for argument %d", (int)n + 1);
		return true;
	}

	bool CheckFiniteNumber(CNativeState* pState, size_t n, float& fValue)
	{
		double dValue = 0.0;
		if (!CheckFiniteNumber(pState, n, dValue))
			return false;
		if (std::fabs(dValue) > 3.4e38)
			return pState->Error("Expected a finite number for argument %d", (int)n + 1);
		fValue = (float)dValue;
		return true;
	}

	// 'this' as an element of the game class kind; the class error when it is not one.
	template<class T> T* ThisElement(CNativeState* pState, void* pUser, eGTAClass kind)
	{
		ReflectedClass* pClass = Manager(pUser)->GetClass(kind);
		CBaseObject* pObject = nullptr;
		if (!pState->GetThis(pClass, &pObject))
			return nullptr;
		T* pElement = dynamic_cast<T*>(pObject);
		if (!pElement)
			pState->Error("%s expected for 'this'", pClass && pClass->GetName() ? pClass->GetName() : "Element");
		return pElement;
	}

	CServerPed* ThisPed(CNativeState* pState, void* pUser) { return ThisElement<CServerPed>(pState, pUser, GTA_CLASS_PED); }
	CServerVehicle* ThisVehicle(CNativeState* pState, void* pUser) { return ThisElement<CServerVehicle>(pState, pUser, GTA_CLASS_VEHICLE); }
	CServerTrain* ThisTrain(CNativeState* pState, void* pUser) { return ThisElement<CServerTrain>(pState, pUser, GTA_CLASS_TRAIN); }

	// 'this' as a client of the game.
	CGTAClient* ThisClient(CNativeState* pState, void* pUser)
	{
		ReflectedClass* pClass = Manager(pUser)->GetClientClass();
		CBaseObject* pObject = nullptr;
		if (!pState->GetThis(pClass, &pObject))
			return nullptr;
		CGTAClient* pClient = dynamic_cast<CGTAClient*>(pObject);
		if (!pClient)
			pState->Error("%s expected for 'this'", "Client");
		return pClient;
	}

	// A client argument of the game; null after recording the type error.
	CGTAClient* CheckClient(CNativeState* pState, void* pUser, size_t n)
	{
		CBaseObject* pObject = nullptr;
		if (!pState->CheckClass(Manager(pUser)->GetClientClass(), n, false, &pObject))
			return nullptr;
		CGTAClient* pClient = dynamic_cast<CGTAClient*>(pObject);
		if (!pClient)
			pState->Error("Expected %s for argument %d", "Client", (int)n + 1);
		return pClient;
	}

	// A packet to one client, reliable on channel 0 at low priority; never to the console.
	void SendToClient(CNetMachine* pClient, Packet* pPacket)
	{
		if (pClient && !pClient->IsConsole())
			pClient->SendPacket(pPacket, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 0);
	}

	void ReturnElement(CNativeState* pState, CBaseObject* pObject)
	{
		if (pObject)
			pState->ReturnObject(pObject);
		else
			pState->ReturnNull();
	}

	// ---- World clock and weather (gta.time and gta)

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
		World(pUser)->SetMinute(iMinute);
		return true;
	}

	bool FunctionTimeGetSecond(CNativeState* pState, int, void* pUser)
	{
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
		pState->ReturnNumber((double)World(pUser)->GetClock().GetDay());
		return true;
	}

	bool FunctionTimeSetDay(CNativeState* pState, int, void* pUser)
	{
		double dDay = 0.0;
		if (!CheckFiniteNumber(pState, 0, dDay))
			return false;
		dDay = std::trunc(dDay);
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

	// ---- Ped

	bool FunctionPedGetSkin(CNativeState* pState, int, void* pUser)
	{
		CServerPed* pPed = ThisPed(pState, pUser);
		if (!pPed)
			return false;
		pState->ReturnNumber((int32)pPed->GetModelIndex());
		return true;
	}

	bool FunctionPedSetSkin(CNativeState* pState, int, void* pUser)
	{
		CServerPed* pPed = ThisPed(pState, pUser);
		int32 iModel = 0;
		if (!pPed || !pState->CheckNumber(0, iModel))
			return false;
		pPed->SetModelIndex(iModel);
		return true;
	}

	// Inside a vehicle: the entering state says so and the vehicle id is set.
	bool IsInVehicle(const CServerPed* pPed)
	{
		return pPed->GetVehicleId() != INVALID_NETWORK_ID && pPed->GetVehicleEnteringState() == VEHICLE_ENTERING_STATE_INSIDE;
	}

	bool FunctionPedGetVehicle(CNativeState* pState, int, void* pUser)
	{
		CServerPed* pPed = ThisPed(pState, pUser);
		if (!pPed)
			return false;
		ReturnElement(pState, IsInVehicle(pPed) ? pPed->GetVehicle() : nullptr);
		return true;
	}

	bool FunctionPedGetSeat(CNativeState* pState, int, void* pUser)
	{
		CServerPed* pPed = ThisPed(pState, pUser);
		if (!pPed)
			return false;
		pState->ReturnNumber(IsInVehicle(pPed) ? (int32)pPed->GetSeat() : -1);
		return true;
	}

	bool FunctionPedGetHealth(CNativeState* pState, int, void* pUser)
	{
		CServerPed* pPed = ThisPed(pState, pUser);
		if (!pPed)
			return false;
		pState->ReturnNumber(pPed->GetHealth());
		return true;
	}

	bool FunctionPedGetArmour(CNativeState* pState, int, void* pUser)
	{
		CServerPed* pPed = ThisPed(pState, pUser);
		if (!pPed)
			return false;
		pState->ReturnNumber(pPed->GetArmour());
		return true;
	}

	bool FunctionPedGetWeapon(CNativeState* pState, int, void* pUser)
	{
		CServerPed* pPed = ThisPed(pState, pUser);
		if (!pPed)
			return false;
		pState->ReturnNumber((int32)pPed->GetWeapon());
		return true;
	}

	bool FunctionPedGetWeaponAmmunition(CNativeState* pState, int, void* pUser)
	{
		CServerPed* pPed = ThisPed(pState, pUser);
		if (!pPed)
			return false;
		pState->ReturnNumber((int32)pPed->GetAmmunition());
		return true;
	}

	bool FunctionPedGetWeaponClipAmmunition(CNativeState* pState, int, void* pUser)
	{
		CServerPed* pPed = ThisPed(pState, pUser);
		if (!pPed)
			return false;
		pState->ReturnNumber((int32)pPed->GetClipAmmunition());
		return true;
	}

	bool FunctionPedGetWeaponState(CNativeState* pState, int, void* pUser)
	{
		CServerPed* pPed = ThisPed(pState, pUser);
		if (!pPed)
			return false;
		pState->ReturnNumber((int32)pPed->GetWeaponState());
		return true;
	}

	bool FunctionPedGetIsEnteringVehicle(CNativeState* pState, int, void* pUser)
	{
		CServerPed* pPed = ThisPed(pState, pUser);
		if (!pPed)
			return false;
		eVehicleEnteringState state = pPed->GetVehicleEnteringState();
		pState->ReturnBoolean(state == VEHICLE_ENTERING_STATE_ENTERING || state == VEHICLE_ENTERING_STATE_ENTERING2);
		return true;
	}

	bool FunctionPedGetIsExitingVehicle(CNativeState* pState, int, void* pUser)
	{
		CServerPed* pPed = ThisPed(pState, pUser);
		if (!pPed)
			return false;
		pState->ReturnBoolean(pPed->GetVehicleEnteringState() == VEHICLE_ENTERING_STATE_EXITING);
		return true;
	}

	bool FunctionPedWarpIntoVehicle(CNativeState* pState, int, void* pUser)
	{
		CServerPed* pPed = ThisPed(pState, pUser);
		if (!pPed)
			return false;
		CGTAServerManager* pManager = Manager(pUser);
		CBaseObject* pObject = nullptr;
		if (!pState->CheckClass(pManager->GetClass(GTA_CLASS_VEHICLE), 0, true, &pObject))
			return false;
		if (!pObject)
		{
			pPed->SetVehicleEnteringState(nullptr, 0, VEHICLE_ENTERING_STATE_NONE);
			return true;
		}
		CServerVehicle* pVehicle = dynamic_cast<CServerVehicle*>(pObject);
		if (!pVehicle)
			return pState->Error("Expected %s for argument %d", "Vehicle", 1);
		int32 iSeat = 0;
		if (!pState->CheckNumber(1, iSeat))
			return false;
		// Seats 0 (the driver) to 8; the seat goes to clients as one byte and
		// indexes the vehicle's occupants.
		if (iSeat < 0 || iSeat >= CServerVehicle::MAX_SEATS)
			return pState->Error("Invalid seat %d (0 to %d)", iSeat, CServerVehicle::MAX_SEATS - 1);
		pPed->SetVehicleEnteringState(pVehicle, (uint8_t)iSeat, VEHICLE_ENTERING_STATE_INSIDE);
		// The vehicle knows its occupant at once, not only at the ped's next sync.
		pVehicle->SetOccupant((size_t)iSeat, pPed);
		return true;
	}

	bool FunctionPedGiveWeapon(CNativeState* pState, int, void* pUser)
	{
		CServerPed* pPed = ThisPed(pState, pUser);
		uint32 uiWeapon = 0, uiAmmunition = 0;
		bool bMakeCurrent = false;
		if (!pPed || !pState->CheckNumber(0, uiWeapon) || !pState->CheckNumber(1, uiAmmunition) ||
			!OptionalBoolean(pState, 2, bMakeCurrent))
			return false;
		pPed->GiveWeapon(uiWeapon, uiAmmunition, bMakeCurrent);
		return true;
	}

	// ---- Vehicle

	bool FunctionVehicleGetLocked(CNativeState* pState, int, void* pUser)
	{
		CServerVehicle* pVehicle = ThisVehicle(pState, pUser);
		if (!pVehicle)
			return false;
		pState->ReturnBoolean(pVehicle->IsLocked());
		return true;
	}

	bool FunctionVehicleSetLocked(CNativeState* pState, int, void* pUser)
	{
		CServerVehicle* pVehicle = ThisVehicle(pState, pUser);
		bool bLocked = false;
		if (!pVehicle || !pState->CheckBoolean(0, bLocked))
			return false;
		pVehicle->SetDoorsLocked(bLocked ? 2 : 1);
		return true;
	}

	bool FunctionVehicleGetLockedStatus(CNativeState* pState, int, void* pUser)
	{
		CServerVehicle* pVehicle = ThisVehicle(pState, pUser);
		if (!pVehicle)
			return false;
		pState->ReturnNumber((int32)pVehicle->GetLockedStatus());
		return true;
	}

	bool FunctionVehicleSetLockedStatus(CNativeState* pState, int, void* pUser)
	{
		CServerVehicle* pVehicle = ThisVehicle(pState, pUser);
		int64 iStatus = 0;
		if (!pVehicle || !pState->CheckNumber(0, iStatus))
			return false;
		// Checked before it is cut to a byte, so that 263 or -1 is no lock status either.
		if (iStatus < 0 || iStatus > MAX_LOCKED_STATUS)
			return pState->Error("invalid vehicle lock status");
		pVehicle->SetDoorsLocked((uint32_t)iStatus);
		return true;
	}

	bool FunctionVehicleGetEngine(CNativeState* pState, int, void* pUser)
	{
		CServerVehicle* pVehicle = ThisVehicle(pState, pUser);
		if (!pVehicle)
			return false;
		pState->ReturnBoolean(pVehicle->IsEngineOn());
		return true;
	}

	bool FunctionVehicleSetEngine(CNativeState* pState, int, void* pUser)
	{
		CServerVehicle* pVehicle = ThisVehicle(pState, pUser);
		bool bEngine = false;
		if (!pVehicle || !pState->CheckBoolean(0, bEngine))
			return false;
		pVehicle->SetEngine(bEngine);
		return true;
	}

	template<size_t INDEX> bool FunctionVehicleGetColour(CNativeState* pState, int, void* pUser)
	{
		CServerVehicle* pVehicle = ThisVehicle(pState, pUser);
		if (!pVehicle)
			return false;
		pState->ReturnNumber((int32)pVehicle->GetColour(INDEX));
		return true;
	}

	template<size_t INDEX> bool FunctionVehicleSetColour(CNativeState* pState, int, void* pUser)
	{
		CServerVehicle* pVehicle = ThisVehicle(pState, pUser);
		int64 iColour = 0;
		if (!pVehicle || !pState->CheckNumber(0, iColour))
			return false;
		uint8_t ucColour = (uint8_t)iColour;
		if (ucColour == pVehicle->GetColour(INDEX))
			return true;
		pVehicle->SetColour(INDEX, ucColour);
		pVehicle->ApplyColourChanges();
		return true;
	}

	bool FunctionVehicleSetColours(CNativeState* pState, int, void* pUser)
	{
		CServerVehicle* pVehicle = ThisVehicle(pState, pUser);
		int64 rgiColours[CServerVehicle::COLOURS] = {0, 0, 0, 0};
		if (!pVehicle || !pState->CheckNumber(0, rgiColours[0]) || !pState->CheckNumber(1, rgiColours[1]) ||
			!OptionalNumber(pState, 2, rgiColours[2]) || !OptionalNumber(pState, 3, rgiColours[3]))
			return false;
		bool bSame = !pVehicle->HasRGBColours();
		for (size_t i = 0; i < CServerVehicle::COLOURS; i++)
			bSame = bSame && (uint8_t)rgiColours[i] == pVehicle->GetColour(i);
		if (bSame)
			return true;
		for (size_t i = 0; i < CServerVehicle::COLOURS; i++)
			pVehicle->SetColour(i, (uint8_t)rgiColours[i]);
		pVehicle->SetRGBColoursFlag(false);
		pVehicle->ApplyColourChanges();
		return true;
	}

	bool FunctionVehicleSetRGBColours(CNativeState* pState, int, void* pUser)
	{
		CServerVehicle* pVehicle = ThisVehicle(pState, pUser);
		// Taken as 64-bit numbers so that both 0xFF336699 and its signed form
		// (as some languages write colours) give the same 32 bits.
		int64 rgiColours[CServerVehicle::COLOURS] = {0, 0, (int64)OPAQUE_BLACK, (int64)OPAQUE_BLACK};
		if (!pVehicle || !pState->CheckNumber(0, rgiColours[0]) || !pState->CheckNumber(1, rgiColours[1]) ||
			!OptionalNumber(pState, 2, rgiColours[2]) || !OptionalNumber(pState, 3, rgiColours[3]))
			return false;
		bool bSame = pVehicle->HasRGBColours();
		for (size_t i = 0; i < CServerVehicle::COLOURS; i++)
			bSame = bSame && (uint32_t)rgiColours[i] == pVehicle->GetRGBColour(i);
		if (bSame)
			return true;
		for (size_t i = 0; i < CServerVehicle::COLOURS; i++)
			pVehicle->SetRGBColour(i, (uint32_t)rgiColours[i]);
		pVehicle->SetRGBColoursFlag(true);
		pVehicle->ApplyColourChanges();
		return true;
	}

	bool FunctionVehicleRandomiseColours(CNativeState* pState, int, void* pUser)
	{
		CServerVehicle* pVehicle = ThisVehicle(pState, pUser);
		if (!pVehicle)
			return false;
		pVehicle->RandomiseColours();
		pVehicle->ApplyColourChanges();
		return true;
	}

	bool FunctionVehicleFix(CNativeState* pState, int, void* pUser)
	{
		CServerVehicle* pVehicle = ThisVehicle(pState, pUser);
		if (!pVehicle)
			return false;
		pVehicle->Fix();
		return true;
	}

	bool FunctionVehicleGetStrongGrip(CNativeState* pState, int, void* pUser)
	{
		CServerVehicle* pVehicle = ThisVehicle(pState, pUser);
		if (!pVehicle)
			return false;
		pState->ReturnBoolean(pVehicle->IsStrongGrip());
		return true;
	}

	bool FunctionVehicleSetStrongGrip(CNativeState* pState, int, void* pUser)
	{
		CServerVehicle* pVehicle = ThisVehicle(pState, pUser);
		bool bStrongGrip = false;
		if (!pVehicle || !pState->CheckBoolean(0, bStrongGrip))
			return false;
		pVehicle->SetStrongGrip(bStrongGrip);
		return true;
	}

	bool FunctionVehicleGetOccupant(CNativeState* pState, int, void* pUser)
	{
		CServerVehicle* pVehicle = ThisVehicle(pState, pUser);
		int64 iSeat = 0;
		if (!pVehicle || !pState->CheckNumber(0, iSeat))
			return false;
		// A seat outside 0 to 8 has nobody in it.
		bool bValid = iSeat >= 0 && iSeat < CServerVehicle::MAX_SEATS;
		ReturnElement(pState, bValid ? pVehicle->GetOccupant((size_t)iSeat) : nullptr);
		return true;
	}

	bool FunctionVehicleGetOccupants(CNativeState* pState, int, void* pUser)
	{
		CServerVehicle* pVehicle = ThisVehicle(pState, pUser);
		if (!pVehicle)
			return false;
		Strong<CArgumentArray> pList = Strong<CArgumentArray>::Adopt(new CArgumentArray());
		for (size_t seat = 0; seat < CServerVehicle::MAX_SEATS; seat++)
		{
			if (CServerPed* pPed = pVehicle->GetOccupant(seat))
				pList->AddObject(pPed);
		}
		pState->ReturnAndOwn(pList.Detach());
		return true;
	}

	// ---- Train

	bool FunctionTrainGetTrack(CNativeState* pState, int, void* pUser)
	{
		CServerTrain* pTrain = ThisTrain(pState, pUser);
		if (!pTrain)
			return false;
		pState->ReturnNumber((int32)pTrain->GetTrack());
		return true;
	}

	bool FunctionTrainSetTrack(CNativeState* pState, int, void* pUser)
	{
		CServerTrain* pTrain = ThisTrain(pState, pUser);
		int64 iTrack = 0;
		if (!pTrain || !pState->CheckNumber(0, iTrack))
			return false;
		pTrain->SetTrack((uint8_t)iTrack);
		return true;
	}

	bool FunctionTrainGetTrackPosition(CNativeState* pState, int, void* pUser)
	{
		CServerTrain* pTrain = ThisTrain(pState, pUser);
		if (!pTrain)
			return false;
		pState->ReturnNumber(pTrain->GetTrackPosition());
		return true;
	}

	bool FunctionTrainSetTrackPosition(CNativeState* pState, int, void* pUser)
	{
		CServerTrain* pTrain = ThisTrain(pState, pUser);
		float fPosition = 0.0f;
		if (!pTrain || !CheckFiniteNumber(pState, 0, fPosition))
			return false;
		pTrain->SetTrackPosition(fPosition);
		return true;
	}

	bool FunctionTrainGetSpeed(CNativeState* pState, int, void* pUser)
	{
		CServerTrain* pTrain = ThisTrain(pState, pUser);
		if (!pTrain)
			return false;
		pState->ReturnNumber(pTrain->GetSpeed());
		return true;
	}

	bool FunctionTrainSetSpeed(CNativeState* pState, int, void* pUser)
	{
		CServerTrain* pTrain = ThisTrain(pState, pUser);
		float fSpeed = 0.0f;
		if (!pTrain || !CheckFiniteNumber(pState, 0, fSpeed))
			return false;
		pTrain->SetSpeed(fSpeed);
		return true;
	}

	template<bool (CServerTrain::*GETTER)() const> bool FunctionTrainGetSwitch(CNativeState* pState, int, void* pUser)
	{
		CServerTrain* pTrain = ThisTrain(pState, pUser);
		if (!pTrain)
			return false;
		pState->ReturnBoolean((pTrain->*GETTER)());
		return true;
	}

	template<void (CServerTrain::*SETTER)(bool)> bool FunctionTrainSetSwitch(CNativeState* pState, int, void* pUser)
	{
		CServerTrain* pTrain = ThisTrain(pState, pUser);
		bool bValue = false;
		if (!pTrain || !pState->CheckBoolean(0, bValue))
			return false;
		(pTrain->*SETTER)(bValue);
		return true;
	}

	// ---- Clients

	bool FunctionClientGetCameraInterior(CNativeState* pState, int, void* pUser)
	{
		CGTAClient* pClient = ThisClient(pState, pUser);
		if (!pClient)
			return false;
		pState->ReturnNumber((int32)pClient->m_ucCameraInterior);
		return true;
	}

	bool FunctionClientSetCameraInterior(CNativeState* pState, int, void* pUser)
	{
		CGTAClient* pClient = ThisClient(pState, pUser);
		int64 iInterior = 0;
		if (!pClient || !pState->CheckNumber(0, iInterior))
			return false;
		pClient->m_ucCameraInterior = (uint8_t)iInterior;
		Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(CLIENT_PACKET_CAMERA_INTERIOR));
		CBinaryWriter(pPacket).WriteUInt8(pClient->m_ucCameraInterior);
		SendToClient(pClient, pPacket);
		return true;
	}

	bool FunctionGTAFadeCamera(CNativeState* pState, int, void* pUser)
	{
		CGTAClient* pClient = CheckClient(pState, pUser, 0);
		if (!pClient)
			return false;
		bool bFadeIn = false;
		float fDuration = 1.0f;
		int64 iColour = 0;
		if (!pState->CheckBoolean(1, bFadeIn))
			return false;
		if (pState->GetArgumentCount() > 2 && !CheckFiniteNumber(pState, 2, fDuration))
			return false;
		if (!OptionalNumber(pState, 3, iColour))
			return false;
		uint32_t uiColour = (uint32_t)iColour;
		Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(CLIENT_PACKET_FADE_CAMERA));
		CBinaryWriter writer(pPacket);
		writer.WriteUInt8((uint8_t)((bFadeIn ? FADE_IN : 0) | (uiColour != 0 ? FADE_COLOUR : 0)));
		writer.WriteSingle(fDuration);
		if (uiColour != 0)
			writer.WriteUInt32(uiColour);
		SendToClient(pClient, pPacket);
		return true;
	}

	// The GTA IV matchmaking functions work only on a GTA IV server.
	bool CheckGTAIV(CNativeState* pState, void* pUser)
	{
		if (Manager(pUser)->GetGameId() != GAME_ID_GTA_IV)
			return pState->Error("GTA IV specific function.");
		return true;
	}

	bool SendSession(CNativeState* pState, void* pUser, uint32_t uiPacket)
	{
		if (!CheckGTAIV(pState, pUser))
			return false;
		CGTAClient* pClient = CheckClient(pState, pUser, 0);
		uint32 uiA = 0, uiB = 0;
		if (!pClient || !pState->CheckNumber(1, uiA) || !pState->CheckNumber(2, uiB))
			return false;
		pClient->m_uiSessionA = uiA;
		pClient->m_uiSessionB = uiB;
		Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(uiPacket));
		CBinaryWriter writer(pPacket);
		writer.WriteUInt32(uiA);
		writer.WriteUInt32(uiB);
		SendToClient(pClient, pPacket);
		return true;
	}

	bool FunctionGTAQuickMatch(CNativeState* pState, int, void* pUser)
	{
		return SendSession(pState, pUser, CLIENT_PACKET_QUICK_MATCH);
	}

	bool FunctionGTAHostSession(CNativeState* pState, int, void* pUser)
	{
		return SendSession(pState, pUser, CLIENT_PACKET_HOST_SESSION);
	}

	bool FunctionGTAJoinSession(CNativeState* pState, int, void* pUser)
	{
		if (!CheckGTAIV(pState, pUser))
			return false;
		CGTAClient* pClient = CheckClient(pState, pUser, 0);
		if (!pClient)
			return false;
		CGTAClient* pHost = CheckClient(pState, pUser, 1);
		if (!pHost)
			return false;
		pClient->m_uiSessionA = pHost->m_uiSessionA;
		pClient->m_uiSessionB = pHost->m_uiSessionB;
		Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(CLIENT_PACKET_JOIN_SESSION));
		CBinaryWriter writer(pPacket);
		writer.WriteUInt32(pHost->m_uiSessionA);
		writer.WriteUInt32(pHost->m_uiSessionB);
		writer.WriteUInt32((uint32_t)pHost->GetIndex());
		SendToClient(pClient, pPacket);
		return true;
	}

	// ---- The game's members of the server namespace

	CGTAServer* Server(void* pUser)
	{
		return Manager(pUser)->GetServer();
	}

	// Every server native needs the game server behind the manager.
	CGTAServer* CheckServer(CNativeState* pState, void* pUser)
	{
		CGTAServer* pServer = Server(pUser);
		if (!pServer)
			pState->Error("No server");
		return pServer;
	}

	template<bool CServerSettings::*FIELD> bool FunctionServerGetSwitch(CNativeState* pState, int, void* pUser)
	{
		CGTAServer* pServer = CheckServer(pState, pUser);
		if (!pServer)
			return false;
		pState->ReturnBoolean(pServer->GetSettings().*FIELD);
		return true;
	}

	template<uint16_t CServerSettings::*FIELD> bool FunctionServerGetPort(CNativeState* pState, int, void* pUser)
	{
		CGTAServer* pServer = CheckServer(pState, pUser);
		if (!pServer)
			return false;
		pState->ReturnNumber((int32)(pServer->GetSettings().*FIELD));
		return true;
	}

	template<TString CServerSettings::*FIELD> bool FunctionServerGetText(CNativeState* pState, int, void* pUser)
	{
		CGTAServer* pServer = CheckServer(pState, pUser);
		if (!pServer)
			return false;
		const TString& text = pServer->GetSettings().*FIELD;
		pState->ReturnString(text.c_str(), text.size());
		return true;
	}

	bool FunctionServerGetMinClientVersion(CNativeState* pState, int, void* pUser)
	{
		CGTAServer* pServer = CheckServer(pState, pUser);
		if (!pServer)
			return false;
		const uint32_t* rguiVersion = pServer->GetSettings().m_rguiMinClientVersion;
		char szVersion[48];
		snprintf(szVersion, sizeof(szVersion), "%u.%u.%u", rguiVersion[0], rguiVersion[1], rguiVersion[2]);
		pState->ReturnString(szVersion);
		return true;
	}

	bool FunctionServerGetSyncMethod(CNativeState* pState, int, void* pUser)
	{
		CGTAServer* pServer = CheckServer(pState, pUser);
		if (!pServer)
			return false;
		pState->ReturnNumber((int32)pServer->GetSettings().m_eSyncMethod);
		return true;
	}

	// A stream distance: finite and not negative, or every distance test
	// against it would fail or pass by accident.
	bool CheckDistance(CNativeState* pState, float& fDistance)
	{
		if (!CheckFiniteNumber(pState, 0, fDistance))
			return false;
		if (fDistance < 0.0f)
			return pState->Error("Invalid distance %g", (double)fDistance);
		return true;
	}

	bool FunctionServerGetStreamInDistance(CNativeState* pState, int, void* pUser)
	{
		CGTAServer* pServer = CheckServer(pState, pUser);
		if (!pServer)
			return false;
		pState->ReturnNumber(pServer->GetSettings().m_fStreamInDistance);
		return true;
	}

	bool FunctionServerSetStreamInDistance(CNativeState* pState, int, void* pUser)
	{
		CGTAServer* pServer = CheckServer(pState, pUser);
		float fDistance = 0.0f;
		if (!pServer || !CheckDistance(pState, fDistance))
			return false;
		pServer->GetSettings().m_fStreamInDistance = fDistance;
		return true;
	}

	bool FunctionServerGetStreamOutDistance(CNativeState* pState, int, void* pUser)
	{
		CGTAServer* pServer = CheckServer(pState, pUser);
		if (!pServer)
			return false;
		pState->ReturnNumber(pServer->GetSettings().m_fStreamOutDistance);
		return true;
	}

	bool FunctionServerSetStreamOutDistance(CNativeState* pState, int, void* pUser)
	{
		CGTAServer* pServer = CheckServer(pState, pUser);
		float fDistance = 0.0f;
		if (!pServer || !CheckDistance(pState, fDistance))
			return false;
		pServer->GetSettings().m_fStreamOutDistance = fDistance;
		return true;
	}

	bool FunctionServerGetPickupStreamInDistance(CNativeState* pState, int, void* pUser)
	{
		CGTAServer* pServer = CheckServer(pState, pUser);
		if (!pServer)
			return false;
		pState->ReturnNumber(pServer->GetPickupStreamInDistance());
		return true;
	}

	bool FunctionServerSetPickupStreamInDistance(CNativeState* pState, int, void* pUser)
	{
		CGTAServer* pServer = CheckServer(pState, pUser);
		float fDistance = 0.0f;
		if (!pServer || !CheckDistance(pState, fDistance))
			return false;
		pServer->SetPickupStreamInDistance(fDistance);
		return true;
	}

	bool FunctionServerGetPickupStreamOutDistance(CNativeState* pState, int, void* pUser)
	{
		CGTAServer* pServer = CheckServer(pState, pUser);
		if (!pServer)
			return false;
		pState->ReturnNumber(pServer->GetPickupStreamOutDistance());
		return true;
	}

	bool FunctionServerSetPickupStreamOutDistance(CNativeState* pState, int, void* pUser)
	{
		CGTAServer* pServer = CheckServer(pState, pUser);
		float fDistance = 0.0f;
		if (!pServer || !CheckDistance(pState, fDistance))
			return false;
		pServer->SetPickupStreamOutDistance(fDistance);
		return true;
	}

	bool FunctionServerGetSyncLocalEntities(CNativeState* pState, int, void* pUser)
	{
		CGTAServer* pServer = CheckServer(pState, pUser);
		if (!pServer)
			return false;
		pState->ReturnBoolean(pServer->GetSyncLocalEntities());
		return true;
	}

	bool FunctionServerGetSyncInterval(CNativeState* pState, int, void* pUser)
	{
		CGTAServer* pServer = CheckServer(pState, pUser);
		if (!pServer)
			return false;
		pState->ReturnNumber((int32)pServer->GetSettings().m_usSyncInterval);
		return true;
	}

	bool FunctionServerGetCVar(CNativeState* pState, int, void* pUser)
	{
		CGTAServer* pServer = CheckServer(pState, pUser);
		const TChar* szName = pServer ? pState->CheckString(0) : nullptr;
		if (!szName)
			return false;
		const CVarSystem::CVar* pVariable = pServer->GetSettings().m_CVars.Find(szName);
		if (pVariable)
			pState->ReturnString(pVariable->m_strValue.c_str(), pVariable->m_strValue.size());
		else
			pState->ReturnNull();
		return true;
	}

	bool FunctionServerSetPassword(CNativeState* pState, int, void* pUser)
	{
		CGTAServer* pServer = CheckServer(pState, pUser);
		size_t length = 0;
		const TChar* szPassword = pServer ? pState->CheckString(0, &length) : nullptr;
		if (!szPassword)
			return false;
		// The hash covers the text up to its first zero byte: a password with a
		// zero inside would be stored cut short, and one that starts with a zero
		// would open the server while the script believes it set a password.
		// A failed hash keeps the old password (the stored one is untouched).
		if (strlen(szPassword) != length || !pServer->GetSettings().m_Password.SetPassword(szPassword))
			return pState->Error("Failed to change the server password.");
		pState->ReturnBoolean(true);
		return true;
	}
}

void CGTAServerManager::RegisterGameFunctions(CScripting* pScripting)
{
	if (!pScripting || !m_pNamespace || !m_pWorld)
		return;
	const NativeFunction NO_SETTER = nullptr;
	void* pUser = this;

	// The world clock and weather.
	ReflectedNamespace* pGTA = m_pNamespace;
	ReflectedNamespace* pTime = pGTA->AddNamespace("time");
	pTime->AddProperty(pUser, "minuteDuration", ARGUMENT_INTEGER, FunctionTimeGetMinuteDuration, FunctionTimeSetMinuteDuration);
	pTime->AddProperty(pUser, "hour", ARGUMENT_INTEGER, FunctionTimeGetHour, FunctionTimeSetHour);
	pTime->AddProperty(pUser, "minute", ARGUMENT_INTEGER, FunctionTimeGetMinute, FunctionTimeSetMinute);
	pTime->AddProperty(pUser, "second", ARGUMENT_FLOAT, FunctionTimeGetSecond, FunctionTimeSetSecond);
	pTime->AddProperty(pUser, "day", ARGUMENT_FLOAT, FunctionTimeGetDay, FunctionTimeSetDay);
	pGTA->AddProperty(pUser, "weather", ARGUMENT_INTEGER, FunctionGTAGetWeather, FunctionGTASetWeather);
	pGTA->RegisterFunction("forceWeather", "i", FunctionGTAForceWeather, pUser);
	pGTA->AddProperty(pUser, "ssvBridgeEnabled", ARGUMENT_BOOLEAN, FunctionGTAGetSSVBridgeEnabled, FunctionGTASetSSVBridgeEnabled);

	ReflectedClass* pPed = GetClass(GTA_CLASS_PED);
	pPed->AddProperty(pUser, "skin", ARGUMENT_INTEGER, FunctionPedGetSkin, FunctionPedSetSkin);
	pPed->AddProperty(pUser, "vehicle", ARGUMENT_OBJECT, FunctionPedGetVehicle, NO_SETTER);
	pPed->AddProperty(pUser, "seat", ARGUMENT_INTEGER, FunctionPedGetSeat, NO_SETTER);
	pPed->AddProperty(pUser, "health", ARGUMENT_FLOAT, FunctionPedGetHealth, NO_SETTER);
	pPed->AddProperty(pUser, "armour", ARGUMENT_FLOAT, FunctionPedGetArmour, NO_SETTER);
	pPed->AddProperty(pUser, "weapon", ARGUMENT_INTEGER, FunctionPedGetWeapon, NO_SETTER);
	pPed->AddProperty(pUser, "weaponAmmunition", ARGUMENT_INTEGER, FunctionPedGetWeaponAmmunition, NO_SETTER);
	pPed->AddProperty(pUser, "weaponClipAmmunition", ARGUMENT_INTEGER, FunctionPedGetWeaponClipAmmunition, NO_SETTER);
	pPed->AddProperty(pUser, "weaponState", ARGUMENT_INTEGER, FunctionPedGetWeaponState, NO_SETTER);
	pPed->AddProperty(pUser, "isEnteringVehicle", ARGUMENT_BOOLEAN, FunctionPedGetIsEnteringVehicle, NO_SETTER);
	pPed->AddProperty(pUser, "isExitingVehicle", ARGUMENT_BOOLEAN, FunctionPedGetIsExitingVehicle, NO_SETTER);
	pPed->RegisterFunction("warpIntoVehicle", "txi", FunctionPedWarpIntoVehicle, pUser);
	pPed->RegisterFunction("giveWeapon", "tii|b", FunctionPedGiveWeapon, pUser);

	ReflectedClass* pVehicle = GetClass(GTA_CLASS_VEHICLE);
	pVehicle->AddProperty(pUser, "locked", ARGUMENT_BOOLEAN, FunctionVehicleGetLocked, FunctionVehicleSetLocked);
	pVehicle->AddProperty(pUser, "lockedStatus", ARGUMENT_INTEGER, FunctionVehicleGetLockedStatus, FunctionVehicleSetLockedStatus);
	pVehicle->AddProperty(pUser, "engine", ARGUMENT_BOOLEAN, FunctionVehicleGetEngine, FunctionVehicleSetEngine);
	pVehicle->AddProperty(pUser, "colour1", ARGUMENT_INTEGER, FunctionVehicleGetColour<0>, FunctionVehicleSetColour<0>);
	pVehicle->AddProperty(pUser, "colour2", ARGUMENT_INTEGER, FunctionVehicleGetColour<1>, FunctionVehicleSetColour<1>);
	pVehicle->AddProperty(pUser, "colour3", ARGUMENT_INTEGER, FunctionVehicleGetColour<2>, FunctionVehicleSetColour<2>);
	pVehicle->AddProperty(pUser, "colour4", ARGUMENT_INTEGER, FunctionVehicleGetColour<3>, FunctionVehicleSetColour<3>);
	pVehicle->RegisterFunction("setColours", "tii", FunctionVehicleSetColours, pUser);
	pVehicle->RegisterFunction("setRGBColours", "tii", FunctionVehicleSetRGBColours, pUser);
	pVehicle->RegisterFunction("randomiseColours", "t", FunctionVehicleRandomiseColours, pUser);
	pVehicle->RegisterFunction("fix", "t", FunctionVehicleFix, pUser);
	pVehicle->AddProperty(pUser, "strongGrip", ARGUMENT_BOOLEAN, FunctionVehicleGetStrongGrip, FunctionVehicleSetStrongGrip);
	pVehicle->RegisterFunction("getOccupant", "ti", FunctionVehicleGetOccupant, pUser);
	pVehicle->RegisterFunction("getOccupants", "t", FunctionVehicleGetOccupants, pUser);

	ReflectedClass* pTrain = GetClass(GTA_CLASS_TRAIN);
	pTrain->AddProperty(pUser, "track", ARGUMENT_INTEGER, FunctionTrainGetTrack, FunctionTrainSetTrack);
	pTrain->AddProperty(pUser, "trackPosition", ARGUMENT_FLOAT, FunctionTrainGetTrackPosition, FunctionTrainSetTrackPosition);
	pTrain->AddProperty(pUser, "speed", ARGUMENT_FLOAT, FunctionTrainGetSpeed, FunctionTrainSetSpeed);
	pTrain->AddProperty(pUser, "derailed", ARGUMENT_BOOLEAN, FunctionTrainGetSwitch<&CServerTrain::IsDerailed>,
		FunctionTrainSetSwitch<&CServerTrain::SetDerailed>);
	pTrain->AddProperty(pUser, "headlights", ARGUMENT_BOOLEAN, FunctionTrainGetSwitch<&CServerTrain::GetHeadlights>,
		FunctionTrainSetSwitch<&CServerTrain::SetHeadlights>);
	pTrain->AddProperty(pUser, "taillights", ARGUMENT_BOOLEAN, FunctionTrainGetSwitch<&CServerTrain::GetTaillights>,
		FunctionTrainSetSwitch<&CServerTrain::SetTaillights>);

	// The game's client property and functions.
	if (ReflectedClass* pClient = GetClientClass())
		pClient->AddProperty(pUser, "cameraInterior", ARGUMENT_INTEGER, FunctionClientGetCameraInterior, FunctionClientSetCameraInterior);
	pGTA->RegisterFunction("fadeCamera", "xb|fi", FunctionGTAFadeCamera, pUser);
	pScripting->m_Global.RegisterFunction("fadeCamera", "xb|fi", FunctionGTAFadeCamera, pUser, true);
	pGTA->RegisterFunction("quickMatch", "xii", FunctionGTAQuickMatch, pUser);
	pGTA->RegisterFunction("hostSession", "xii", FunctionGTAHostSession, pUser);
	pGTA->RegisterFunction("joinSession", "xx", FunctionGTAJoinSession, pUser);

	// The server namespace is shared with the server core's members; whoever
	// registers first creates it.
	ReflectedNamespace* pServer = pScripting->m_Global.AddNamespace("server");
	pServer->AddProperty(pUser, "rcon", ARGUMENT_BOOLEAN, FunctionServerGetSwitch<&CServerSettings::m_bRCon>, NO_SETTER);
	pServer->AddProperty(pUser, "rconPort", ARGUMENT_INTEGER, FunctionServerGetPort<&CServerSettings::m_usRConPort>, NO_SETTER);
	pServer->AddProperty(pUser, "listed", ARGUMENT_BOOLEAN, FunctionServerGetSwitch<&CServerSettings::m_bServerBrowser>, NO_SETTER);
	pServer->AddProperty(pUser, "httpServer", ARGUMENT_BOOLEAN, FunctionServerGetSwitch<&CServerSettings::m_bHTTPServer>, NO_SETTER);
	pServer->AddProperty(pUser, "httpPort", ARGUMENT_INTEGER, FunctionServerGetPort<&CServerSettings::m_usHTTPPort>, NO_SETTER);
	pServer->AddProperty(pUser, "httpURL", ARGUMENT_STRING, FunctionServerGetText<&CServerSettings::m_strHTTPURL>, NO_SETTER);
	pServer->AddProperty(pUser, "minClientVersion", ARGUMENT_STRING, FunctionServerGetMinClientVersion, NO_SETTER);
	pServer->AddProperty(pUser, "syncInterval", ARGUMENT_INTEGER, FunctionServerGetSyncInterval, NO_SETTER);
	pServer->AddProperty(pUser, "syncMethod", ARGUMENT_INTEGER, FunctionServerGetSyncMethod, NO_SETTER);
	pServer->AddProperty(pUser, "duplicateNames", ARGUMENT_BOOLEAN, FunctionServerGetSwitch<&CServerSettings::m_bDuplicateNames>, NO_SETTER);
	pServer->AddProperty(pUser, "streamInDistance", ARGUMENT_FLOAT, FunctionServerGetStreamInDistance, FunctionServerSetStreamInDistance);
	pServer->AddProperty(pUser, "streamOutDistance", ARGUMENT_FLOAT, FunctionServerGetStreamOutDistance, FunctionServerSetStreamOutDistance);
	pServer->AddProperty(pUser, "pickupStreamInDistance", ARGUMENT_FLOAT, FunctionServerGetPickupStreamInDistance,
		FunctionServerSetPickupStreamInDistance);
	pServer->AddProperty(pUser, "pickupStreamOutDistance", ARGUMENT_FLOAT, FunctionServerGetPickupStreamOutDistance,
		FunctionServerSetPickupStreamOutDistance);
	pServer->AddProperty(pUser, "logPath", ARGUMENT_STRING, FunctionServerGetText<&CServerSettings::m_strLogPath>, NO_SETTER);
	pServer->AddProperty(pUser, "syncLocalEntities", ARGUMENT_BOOLEAN, FunctionServerGetSyncLocalEntities, NO_SETTER);
	pServer->AddProperty(pUser, "bindIP", ARGUMENT_STRING, FunctionServerGetText<&CServerSettings::m_strBindIP>, NO_SETTER);
	pServer->RegisterFunction("getCVar", "s", FunctionServerGetCVar, pUser);
	pServer->RegisterFunction("setPassword", "s", FunctionServerSetPassword, pUser);
}
