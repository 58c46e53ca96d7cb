// The game's script natives of peds, vehicles and trains: the members of the
// Ped, Vehicle and Train classes.
#include "GTAScriptAPI.h"
#include "GTAScriptArguments.h"
#include "Elements/Ped.h"
#include "Elements/Train.h"
#include "Elements/Vehicle.h"

using namespace Tavrin3D;
using namespace GTAScript;

namespace
{
	// The largest vehicle lock status.
	enum { MAX_LOCKED_STATUS = 6 };

	// Opaque black, the default of the last two RGB colours.
	const uint32_t OPAQUE_BLACK = 0xFF000000u;

	// Each native's first step is one of these three helpers, which get the element the call is
	// made on as a ped, vehicle or train by way of ThisElement, the manager and the class id.
	// Every native below returns false at once when its helper gives null.
	CServerPed* ThisPed(CNativeState* pState, void* pUser) { return ThisElement<CServerPed>(pState, Manager(pUser), GTA_CLASS_PED); }
	CServerVehicle* ThisVehicle(CNativeState* pState, void* pUser) { return ThisElement<CServerVehicle>(pState, Manager(pUser), GTA_CLASS_VEHICLE); }
	CServerTrain* ThisTrain(CNativeState* pState, void* pUser) { return ThisElement<CServerTrain>(pState, Manager(pUser), GTA_CLASS_TRAIN); }

	// Lets getters such as the ped's vehicle or a vehicle's occupant hand scripts a null value
	// instead of an object when nothing is there.
	void ReturnElement(CNativeState* pState, CBaseObject* pObject)
	{
		if (pObject)
			pState->ReturnObject(pObject);
		else
			pState->ReturnNull();
	}

	// ---- Ped

	bool FunctionPedGetSkin(CNativeState* pState, int, void* pUser)
	{
		CServerPed* pPed = ThisPed(pState, pUser);
		if (!pPed)
			return false;
		// The model index is cast to int32 because scripts receive a signed number.
		pState->ReturnNumber((int32)pPed->GetModelIndex());
		return true;
	}

	bool FunctionPedSetSkin(CNativeState* pState, int, void* pUser)
	{
		CServerPed* pPed = ThisPed(pState, pUser);
		int32 iModel = 0;
		// Both the ped lookup and the number check on argument 0 must pass. If either one fails,
		// the native returns false and the model stays unchanged.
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
		// A ped that is still entering or already exiting has a vehicle id, but IsInVehicle is
		// false for it, so scripts get null until the ped is fully inside.
		ReturnElement(pState, IsInVehicle(pPed) ? pPed->GetVehicle() : nullptr);
		return true;
	}

	bool FunctionPedGetSeat(CNativeState* pState, int, void* pUser)
	{
		CServerPed* pPed = ThisPed(pState, pUser);
		if (!pPed)
			return false;
		// When the ped is not inside, -1 is returned rather than 0, because seat 0 is the driver's
		// seat and must not be confused with "no seat".
		pState->ReturnNumber(IsInVehicle(pPed) ? (int32)pPed->GetSeat() : -1);
		return true;
	}

	bool FunctionPedGetHealth(CNativeState* pState, int, void* pUser)
	{
		CServerPed* pPed = ThisPed(pState, pUser);
		if (!pPed)
			return false;
		// Health and armour go back as they come from the ped, with no cast, and are registered as
		// float properties.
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
		// Entering counts for either of the two entering states, so a ped in
		// VEHICLE_ENTERING_STATE_ENTERING2 also reads as entering.
		pState->ReturnBoolean(state == VEHICLE_ENTERING_STATE_ENTERING || state == VEHICLE_ENTERING_STATE_ENTERING2);
		return true;
	}

	bool FunctionPedGetIsExitingVehicle(CNativeState* pState, int, void* pUser)
	{
		CServerPed* pPed = ThisPed(pState, pUser);
		if (!pPed)
			return false;
		// Only the single exiting state counts. A ped that is fully inside or not in a vehicle at
		// all reads false.
		pState->ReturnBoolean(pPed->GetVehicleEnteringState() == VEHICLE_ENTERING_STATE_EXITING);
		return true;
	}

	bool FunctionPedWarpIntoVehicle(CNativeState* pState, int, void* pUser)
	{
		CServerPed* pPed = ThisPed(pState, pUser);
		if (!pPed)
			return false;
		CServerVehicle* pVehicle = nullptr;
		// The vehicle argument is read before the seat, so the null case below needs only argument
		// 0.
		if (!CheckElement(pState, Manager(pUser)->GetClass(GTA_CLASS_VEHICLE), 0, true, &pVehicle))
			return false;
		if (!pVehicle)
		{
			// A null vehicle takes the ped out of any vehicle by setting the NONE state, and the
			// seat argument is never read.
			pPed->SetVehicleEnteringState(nullptr, 0, VEHICLE_ENTERING_STATE_NONE);
			return true;
		}
		int32 iSeat = 0;
		if (!pState->CheckNumber(1, iSeat))
			return false;
		// Seats 0 (the driver) to 8; the seat goes to clients as one byte and
		// indexes the vehicle's occupants.
		if (iSeat < 0 || iSeat >= CServerVehicle::MAX_SEATS)
			return pState->Error("Invalid seat %d (0 to %d)", iSeat, CServerVehicle::MAX_SEATS - 1);
		// The ped's state is set before the vehicle's occupant slot, so that both sides name each
		// other by the time the native returns.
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
		// If the optional third argument is left out, bMakeCurrent keeps its initial false. A
		// false return from any of the checks fails the whole call and gives no weapon.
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
		// The boolean property is a view of the lock state. SetLocked below writes status 2 for
		// true and status 1 for false.
		pState->ReturnBoolean(pVehicle->IsLocked());
		return true;
	}

	bool FunctionVehicleSetLocked(CNativeState* pState, int, void* pUser)
	{
		CServerVehicle* pVehicle = ThisVehicle(pState, pUser);
		bool bLocked = false;
		if (!pVehicle || !pState->CheckBoolean(0, bLocked))
			return false;
		// These two statuses both lie inside 0 to MAX_LOCKED_STATUS, so after setting locked,
		// lockedStatus reads 2 or 1.
		pVehicle->SetDoorsLocked(bLocked ? 2 : 1);
		return true;
	}

	bool FunctionVehicleGetLockedStatus(CNativeState* pState, int, void* pUser)
	{
		CServerVehicle* pVehicle = ThisVehicle(pState, pUser);
		if (!pVehicle)
			return false;
		// Any status from 0 to MAX_LOCKED_STATUS can be read here, not only the two that the
		// locked property writes.
		pState->ReturnNumber((int32)pVehicle->GetLockedStatus());
		return true;
	}

	bool FunctionVehicleSetLockedStatus(CNativeState* pState, int, void* pUser)
	{
		CServerVehicle* pVehicle = ThisVehicle(pState, pUser);
		// The value is read as int64 so that the range check below sees it before any narrowing
		// happens.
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
		// The engine state is read straight from the vehicle. The setter below passes the script's
		// boolean through unchanged.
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

	// One instance serves each of the four palette slots. Registration binds colour1 to colour4 to
	// INDEX 0 to 3.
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
		// The script number is narrowed to one byte before it is compared, so the comparison
		// matches what GetColour stores.
		uint8_t ucColour = (uint8_t)iColour;
		// An unchanged colour returns early and skips ApplyColourChanges. The RGB flag is not
		// touched here, whichever way this branch goes.
		if (ucColour == pVehicle->GetColour(INDEX))
			return true;
		pVehicle->SetColour(INDEX, ucColour);
		pVehicle->ApplyColourChanges();
		return true;
	}

	bool FunctionVehicleSetColours(CNativeState* pState, int, void* pUser)
	{
		CServerVehicle* pVehicle = ThisVehicle(pState, pUser);
		// The third and fourth palette colours stay 0 when their optional arguments are left out.
		int64 rgiColours[CServerVehicle::COLOURS] = {0, 0, 0, 0};
		if (!pVehicle || !pState->CheckNumber(0, rgiColours[0]) || !pState->CheckNumber(1, rgiColours[1]) ||
			!OptionalNumber(pState, 2, rgiColours[2]) || !OptionalNumber(pState, 3, rgiColours[3]))
			return false;
		// The call counts as unchanged only if the vehicle is already in palette mode and all four
		// slots match. For example, a vehicle currently using RGB colours is always rewritten,
		// even if its palette bytes happen to be equal.
		bool bSame = !pVehicle->HasRGBColours();
		for (size_t i = 0; i < CServerVehicle::COLOURS; i++)
			bSame = bSame && (uint8_t)rgiColours[i] == pVehicle->GetColour(i);
		if (bSame)
			return true;
		for (size_t i = 0; i < CServerVehicle::COLOURS; i++)
			pVehicle->SetColour(i, (uint8_t)rgiColours[i]);
		// Clearing the flag puts the vehicle back on its palette colours. ApplyColourChanges runs
		// once, after all four slots and the flag have been set.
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
		// This mirrors setColours: the call is a no-op only when the vehicle is already in RGB
		// mode and all four 32-bit values match. For example, -1 and 4294967295 both narrow to
		// 0xFFFFFFFF and compare equal.
		bool bSame = pVehicle->HasRGBColours();
		for (size_t i = 0; i < CServerVehicle::COLOURS; i++)
			bSame = bSame && (uint32_t)rgiColours[i] == pVehicle->GetRGBColour(i);
		if (bSame)
			return true;
		for (size_t i = 0; i < CServerVehicle::COLOURS; i++)
			pVehicle->SetRGBColour(i, (uint32_t)rgiColours[i]);
		// Setting the flag after the four values switches the vehicle to RGB mode before
		// ApplyColourChanges runs.
		pVehicle->SetRGBColoursFlag(true);
		pVehicle->ApplyColourChanges();
		return true;
	}

	bool FunctionVehicleRandomiseColours(CNativeState* pState, int, void* pUser)
	{
		CServerVehicle* pVehicle = ThisVehicle(pState, pUser);
		if (!pVehicle)
			return false;
		// There is no sameness check here, so ApplyColourChanges always follows the randomising.
		pVehicle->RandomiseColours();
		pVehicle->ApplyColourChanges();
		return true;
	}

	bool FunctionVehicleFix(CNativeState* pState, int, void* pUser)
	{
		CServerVehicle* pVehicle = ThisVehicle(pState, pUser);
		if (!pVehicle)
			return false;
		// Fix takes no arguments, and its effect lies wholly inside the vehicle.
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
		// The script's boolean passes straight to the vehicle, the same way the engine setter
		// works.
		pVehicle->SetStrongGrip(bStrongGrip);
		return true;
	}

	bool FunctionVehicleGetOccupant(CNativeState* pState, int, void* pUser)
	{
		CServerVehicle* pVehicle = ThisVehicle(pState, pUser);
		int64 iSeat = 0;
		// The seat is read as int64 so that the bounds test below sees large or negative values
		// before the size_t cast.
		if (!pVehicle || !pState->CheckNumber(0, iSeat))
			return false;
		// A seat outside 0 to 8 has nobody in it.
		bool bValid = iSeat >= 0 && iSeat < CServerVehicle::MAX_SEATS;
		// The range test comes before GetOccupant, so GetOccupant only ever gets an index below
		// MAX_SEATS.
		ReturnElement(pState, bValid ? pVehicle->GetOccupant((size_t)iSeat) : nullptr);
		return true;
	}

	bool FunctionVehicleGetOccupants(CNativeState* pState, int, void* pUser)
	{
		CServerVehicle* pVehicle = ThisVehicle(pState, pUser);
		if (!pVehicle)
			return false;
		// Adopt takes the new array without adding a reference. Detach below then gives that
		// reference to ReturnAndOwn, so the state owns the list.
		Strong<CArgumentArray> pList = Strong<CArgumentArray>::Adopt(new CArgumentArray());
		// Empty seats are skipped, so list positions do not match seat numbers. For example, a
		// vehicle with only seat 2 taken gives a one-element list whose first item is that ped.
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
		// The track is cast to int32 for scripts, and the setter below narrows the script's number
		// to a byte.
		pState->ReturnNumber((int32)pTrain->GetTrack());
		return true;
	}

	bool FunctionTrainSetTrack(CNativeState* pState, int, void* pUser)
	{
		CServerTrain* pTrain = ThisTrain(pState, pUser);
		int64 iTrack = 0;
		if (!pTrain || !pState->CheckNumber(0, iTrack))
			return false;
		// Only the low byte of the script's number reaches the train.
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
		// The position is read as a float by CheckWorldNumber, and the native fails if that check
		// fails.
		if (!pTrain || !CheckWorldNumber(pState, 0, fPosition))
			return false;
		pTrain->SetTrackPosition(fPosition);
		return true;
	}

	bool FunctionTrainGetSpeed(CNativeState* pState, int, void* pUser)
	{
		CServerTrain* pTrain = ThisTrain(pState, pUser);
		if (!pTrain)
			return false;
		// Speed is returned as the train stores it and is registered as a float property.
		pState->ReturnNumber(pTrain->GetSpeed());
		return true;
	}

	bool FunctionTrainSetSpeed(CNativeState* pState, int, void* pUser)
	{
		CServerTrain* pTrain = ThisTrain(pState, pUser);
		float fSpeed = 0.0f;
		// Speed goes through the same CheckWorldNumber check as the track position.
		if (!pTrain || !CheckWorldNumber(pState, 0, fSpeed))
			return false;
		pTrain->SetSpeed(fSpeed);
		return true;
	}

	// One instance is made for each bool getter of CServerTrain. Registration below uses it for
	// derailed, headlights and taillights.
	template<bool (CServerTrain::*GETTER)() const> bool FunctionTrainGetSwitch(CNativeState* pState, int, void* pUser)
	{
		CServerTrain* pTrain = ThisTrain(pState, pUser);
		if (!pTrain)
			return false;
		pState->ReturnBoolean((pTrain->*GETTER)());
		return true;
	}

	// This is the matching setter template. It requires a boolean in argument 0 and passes it
	// unchanged to the bound member.
	template<void (CServerTrain::*SETTER)(bool)> bool FunctionTrainSetSwitch(CNativeState* pState, int, void* pUser)
	{
		CServerTrain* pTrain = ThisTrain(pState, pUser);
		bool bValue = false;
		if (!pTrain || !pState->CheckBoolean(0, bValue))
			return false;
		(pTrain->*SETTER)(bValue);
		return true;
	}
}

// The manager itself is the user pointer given to every property and function, and each native
// recovers it through Manager(pUser).
void RegisterPedVehicleFunctions(CGTAServerManager* pManager, CScripting*)
{
	void* pUser = pManager;
	// A property given NO_SETTER is read-only for scripts.
	const NativeFunction NO_SETTER = nullptr;
	// The ped, vehicle and train classes come from the manager, so they must exist before this
	// runs.
	ReflectedClass* pPed = pManager->GetClass(GTA_CLASS_PED);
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
	// The ped's two methods, warpIntoVehicle and giveWeapon, are registered beside its properties
	// on the same class.
	pPed->RegisterFunction("warpIntoVehicle", "txi", FunctionPedWarpIntoVehicle, pUser);
	pPed->RegisterFunction("giveWeapon", "tii|b", FunctionPedGiveWeapon, pUser);

	ReflectedClass* pVehicle = pManager->GetClass(GTA_CLASS_VEHICLE);
	pVehicle->AddProperty(pUser, "locked", ARGUMENT_BOOLEAN, FunctionVehicleGetLocked, FunctionVehicleSetLocked);
	pVehicle->AddProperty(pUser, "lockedStatus", ARGUMENT_INTEGER, FunctionVehicleGetLockedStatus, FunctionVehicleSetLockedStatus);
	pVehicle->AddProperty(pUser, "engine", ARGUMENT_BOOLEAN, FunctionVehicleGetEngine, FunctionVehicleSetEngine);
	// The four colour properties each write one palette slot. The setColours and setRGBColours
	// methods below write all four slots at once.
	pVehicle->AddProperty(pUser, "colour1", ARGUMENT_INTEGER, FunctionVehicleGetColour<0>, FunctionVehicleSetColour<0>);
	pVehicle->AddProperty(pUser, "colour2", ARGUMENT_INTEGER, FunctionVehicleGetColour<1>, FunctionVehicleSetColour<1>);
	pVehicle->AddProperty(pUser, "colour3", ARGUMENT_INTEGER, FunctionVehicleGetColour<2>, FunctionVehicleSetColour<2>);
	pVehicle->AddProperty(pUser, "colour4", ARGUMENT_INTEGER, FunctionVehicleGetColour<3>, FunctionVehicleSetColour<3>);
	pVehicle->RegisterFunction("setColours", "tii", FunctionVehicleSetColours, pUser);
	pVehicle->RegisterFunction("setRGBColours", "tii", FunctionVehicleSetRGBColours, pUser);
	pVehicle->RegisterFunction("randomiseColours", "t", FunctionVehicleRandomiseColours, pUser);
	pVehicle->RegisterFunction("fix", "t", FunctionVehicleFix, pUser);
	pVehicle->AddProperty(pUser, "strongGrip", ARGUMENT_BOOLEAN, FunctionVehicleGetStrongGrip, FunctionVehicleSetStrongGrip);
	// Occupants are exposed only through these two methods, not as a property, so scripts cannot
	// assign them.
	pVehicle->RegisterFunction("getOccupant", "ti", FunctionVehicleGetOccupant, pUser);
	pVehicle->RegisterFunction("getOccupants", "t", FunctionVehicleGetOccupants, pUser);

	ReflectedClass* pTrain = pManager->GetClass(GTA_CLASS_TRAIN);
	// Track, track position and speed are settable, each with the checks shown in its setter
	// above.
	pTrain->AddProperty(pUser, "track", ARGUMENT_INTEGER, FunctionTrainGetTrack, FunctionTrainSetTrack);
	pTrain->AddProperty(pUser, "trackPosition", ARGUMENT_FLOAT, FunctionTrainGetTrackPosition, FunctionTrainSetTrackPosition);
	pTrain->AddProperty(pUser, "speed", ARGUMENT_FLOAT, FunctionTrainGetSpeed, FunctionTrainSetSpeed);
	// The three boolean switches share the two templates, each instance bound to one getter and
	// setter pair of CServerTrain.
	pTrain->AddProperty(pUser, "derailed", ARGUMENT_BOOLEAN, FunctionTrainGetSwitch<&CServerTrain::IsDerailed>,
		FunctionTrainSetSwitch<&CServerTrain::SetDerailed>);
	pTrain->AddProperty(pUser, "headlights", ARGUMENT_BOOLEAN, FunctionTrainGetSwitch<&CServerTrain::GetHeadlights>,
		FunctionTrainSetSwitch<&CServerTrain::SetHeadlights>);
	pTrain->AddProperty(pUser, "taillights", ARGUMENT_BOOLEAN, FunctionTrainGetSwitch<&CServerTrain::GetTaillights>,
		FunctionTrainSetSwitch<&CServerTrain::SetTaillights>);
}
