/*
 * Exposes the networked-object manager, its client machines and its elements to scripts.
 * RegisterNetObjectFunctions creates the Client, Element and NetObjectFlags script classes, hands
 * them to the manager, and then binds global functions, properties and class members to the
 * natives in the anonymous namespace. Every native gets the manager as its user pointer and checks
 * 'this' and its arguments against the classes the manager holds. When such a check fails, the
 * native returns false; its own refusals go through pState->Error. Client and element data maps
 * share one set of templates. The NetObjectFlags view holds a strong reference to its element, so
 * each flag property reads and writes that element's flags live.
 */
#include <cmath>
#include "Multiplayer/NetObjectAPI.h"
#include "Multiplayer/ElementArguments.h"
#include "Multiplayer/NetObjectMgr.h"
#include "Network/NetCompatibilityShim.h"
#include "Scripting/Resource.h"
#include "Scripting/ResourceMgr.h"
#include "Engine/TavrinDefines.h"
#include "Engine/TavrinNative.h"

namespace Tavrin3D
{
	namespace
	{
		// Data of the transport's graceful disconnect of a client a script sends away.
		enum { DISCONNECT_BY_SCRIPT = 13 };

		// Error text for the Client members that only a server answers (ip, ping, disconnect).
		// Every use passes it as the argument of "%s", so the text is never read as a format.
		const TChar* const SERVERSIDE_ONLY = "Must be used serverside";
		// A client that left keeps its script object but no slot: nothing may
		// keep pointing at it (the syncer is not counted) or address its slot.
		const TChar* const CLIENT_NOT_CONNECTED = "Client is not connected";

		// The object scripts see as an element's netFlags: a view of the flags of
		// the element it holds.
		class CNetObjectFlagsView : public CBaseObject
		{
		public:
			// The view keeps no state of its own. It gets the reflected class so that scripts see
			// a NetObjectFlags, and m_pObject keeps the element referenced for as long as the view
			// lives, even after the element is destroyed.
			CNetObjectFlagsView(CNetObject* pObject, ReflectedClass* pClass) : m_pObject(pObject)
			{
				SetReflectedClass(pClass);
			}

			Strong<CNetObject> m_pObject;
		};

		// The user pointer of every native registered below is the manager given to
		// RegisterNetObjectFunctions, so this cast holds only for those natives.
		CNetObjectMgr* Manager(void* pUser)
		{
			return static_cast<CNetObjectMgr*>(pUser);
		}

		// Null when 'this' is not a client of the manager's Client class; callers then return
		// false without an error of their own.
		CNetMachine* ThisClient(CNativeState* pState, void* pUser)
		{
			return CheckThis<CNetMachine>(pState, Manager(pUser)->GetClientClass(), "Client");
		}

		// Used by every element member except the identity reads below, so a destroyed element is
		// refused here.
		CNetObject* ThisElement(CNativeState* pState, void* pUser)
		{
			return CheckThis<CNetObject>(pState, Manager(pUser)->GetElementClass(), "Element");
		}

		// 'this' for the reads that say what an element is and whether it is
		// still in the world (id, type, netFlags): they answer for a destroyed
		// element too, which every other member refuses.
		CNetObject* ThisElementInAnyState(CNativeState* pState, void* pUser)
		{
			return CheckThis<CNetObject>(pState, Manager(pUser)->GetElementClass(), "Element", true);
		}

		CNetObjectFlagsView* ThisFlags(CNativeState* pState, void* pUser)
		{
			return CheckThis<CNetObjectFlagsView>(pState, Manager(pUser)->GetNetObjectFlagsClass(), "NetObjectFlags");
		}

		// The callers set *ppOut to null before calling, so an optional argument that supplies no
		// client leaves a null machine for them to handle.
		bool CheckClient(CNativeState* pState, void* pUser, size_t n, bool bOptional, CNetMachine** ppOut)
		{
			return CheckArgument(pState, Manager(pUser)->GetClientClass(), "Client", n, bOptional, ppOut);
		}

		bool CheckElement(CNativeState* pState, void* pUser, size_t n, bool bOptional, CNetObject** ppOut)
		{
			return CheckArgument(pState, Manager(pUser)->GetElementClass(), "Element", n, bOptional, ppOut);
		}

		// Whether the machine holds its slot in the manager's machine table.
		bool IsConnected(CNetObjectMgr* pManager, CNetMachine* pMachine)
		{
			// A client that left may find its old index held by another machine, or the table may
			// be gone. Comparing the slot's pointer with pMachine catches both. The index >= 0
			// test keeps a negative index from being cast to a huge size_t.
			CNetMachines* pMachines = pManager->GetNetMachines();
			int32 index = pMachine->GetIndex();
			return pMachines && index >= 0 && pMachines->GetMachine((size_t)index) == pMachine;
		}

		bool IsNullOrUndefined(CArgument* pArgument)
		{
			// A missing argument arrives as a null pointer and answers false here. SetData passes
			// such a pointer on as null anyway, so missing, null and undefined all reach the
			// target as a removal.
			return pArgument && (pArgument->IsNull() || pArgument->IsUndefined());
		}

		// ---- Data maps of clients and elements

		template<class T>
		bool GetData(CNativeState* pState, T* pTarget)
		{
			// The key must be a string. An absent key returns undefined. SetData never stores null
			// or undefined, so undefined always means "no value".
			const TChar* szKey = pState->CheckString(0);
			if (!szKey)
				return false;
			CArgument* pValue = pTarget->GetData(szKey);
			if (pValue)
				pState->Return(pValue);
			else
				pState->ReturnUndefined();
			return true;
		}

		// key, value (missing, null or undefined removes the key), sync (default true).
		template<class T>
		bool SetData(CNativeState* pState, T* pTarget)
		{
			const TChar* szKey = pState->CheckString(0);
			if (!szKey)
				return false;
			// Argument 1 may be missing; the pointer is then null and is passed on as a removal.
			CArgument* pValue = pState->GetArgument(1);
			if (IsNullOrUndefined(pValue))
				pValue = nullptr;
			bool bSync = true;
			// The sync flag is read only when a third argument is present, so leaving it out keeps
			// the default of true; a present non-boolean fails the call.
			if (pState->GetArgumentCount() > 2 && !pState->CheckBoolean(2, bSync))
				return false;
			// The target's own SetData decides what it can store; its refusal becomes a script
			// error, with nothing stored.
			if (!pTarget->SetData(szKey, pValue, bSync))
				return pState->Error("data is not storable");
			return true;
		}

		template<class T>
		bool RemoveData(CNativeState* pState, T* pTarget)
		{
			const TChar* szKey = pState->CheckString(0);
			if (!szKey)
				return false;
			// The result is not used: removing a key that is not there is no error.
			pTarget->RemoveData(szKey);
			return true;
		}

		// ---- Global functions and properties

		bool FunctionGetLocalClient(CNativeState* pState, int argc, void* pUser)
		{
			// Null while the manager has no machine table; otherwise whatever GetOurMachine gives.
			CNetMachines* pMachines = Manager(pUser)->GetNetMachines();
			pState->ReturnObject(pMachines ? pMachines->GetOurMachine() : nullptr);
			return true;
		}

		bool FunctionGetLocalPlayer(CNativeState* pState, int argc, void* pUser)
		{
			pState->ReturnObject(Manager(pUser)->GetLocalPlayer());
			return true;
		}

		bool FunctionGetConsole(CNativeState* pState, int argc, void* pUser)
		{
			CNetMachines* pMachines = Manager(pUser)->GetNetMachines();
			// The table check sits in the loop condition, so a missing table falls through to
			// null. Otherwise the first console found, scanning up from slot 0, is returned.
			for (size_t i = 0; pMachines && i < CNetMachines::MAX_MACHINES; i++)
			{
				CNetMachine* pMachine = pMachines->GetMachine(i);
				if (pMachine && pMachine->IsConsole())
				{
					pState->ReturnObject(pMachine);
					return true;
				}
			}
			pState->ReturnNull();
			return true;
		}

		bool FunctionGetClients(CNativeState* pState, int argc, void* pUser)
		{
			CNetMachines* pMachines = Manager(pUser)->GetNetMachines();
			if (!pMachines)
			{
				pState->ReturnNull();
				return true;
			}
			// With no machine table the answer is null, not an empty array. The array lists
			// joined, non-console machines in slot order. It is not released here: ReturnAndOwn is
			// given it, unlike the flags view, which is released after ReturnObject.
			CArgumentArray* pArray = new CArgumentArray();
			for (size_t i = 0; i < CNetMachines::MAX_MACHINES; i++)
			{
				CNetMachine* pMachine = pMachines->GetMachine(i);
				if (pMachine && pMachine->IsJoined() && !pMachine->IsConsole())
					pArray->AddObject(pMachine);
			}
			pState->ReturnAndOwn(pArray);
			return true;
		}

		bool FunctionGetClient(CNativeState* pState, int argc, void* pUser)
		{
			// Read wide, so that no negative or huge number narrows into a slot.
			int64 iIndex = 0;
			if (!pState->CheckNumber(0, iIndex))
				return false;
			// The range is checked on the wide value before the cast. For example, -1 or
			// MAX_MACHINES is an error, while an in-range slot that is empty, unjoined or the
			// console gives null without one.
			if (iIndex < 0 || iIndex >= CNetMachines::MAX_MACHINES)
				return pState->Error("index out of bounds");
			CNetMachines* pMachines = Manager(pUser)->GetNetMachines();
			CNetMachine* pMachine = pMachines ? pMachines->GetMachine((size_t)iIndex) : nullptr;
			if (pMachine && pMachine->IsJoined() && !pMachine->IsConsole())
				pState->ReturnObject(pMachine);
			else
				pState->ReturnNull();
			return true;
		}

		bool FunctionGetClientFromPlayerElement(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pElement = nullptr;
			if (!CheckElement(pState, pUser, 0, false, &pElement))
				return false;
			CNetMachines* pMachines = Manager(pUser)->GetNetMachines();
			// Null when there is no machine table or FindMachineFromPlayer finds no machine for
			// the element.
			pState->ReturnObject(pMachines ? pMachines->FindMachineFromPlayer(pElement) : nullptr);
			return true;
		}

		bool FunctionGetElementsByType(CNativeState* pState, int argc, void* pUser)
		{
			// IsType needs every bit of the mask. Mask 0 therefore returns every object, and mask
			// 6 matches an object of type 7 (7 & 6 == 6) but not one of type 2 (2 & 6 == 2).
			uint32 uiMask = 0;
			if (!pState->CheckNumber(0, uiMask))
				return false;
			CNetObjectMgr* pManager = Manager(pUser);
			CArgumentArray* pArray = new CArgumentArray();
			// Walks every slot up to the manager's capacity and skips the empty ones, so the order
			// is slot order.
			for (size_t i = 0; i < pManager->GetCapacity(); i++)
			{
				CNetObject* pObject = pManager->GetObjectAt(i);
				if (pObject && pObject->IsType(uiMask))
					pArray->AddObject(pObject);
			}
			pState->ReturnAndOwn(pArray);
			return true;
		}

		bool FunctionGetElementFromId(CNativeState* pState, int argc, void* pUser)
		{
			int32 iId = INVALID_NETWORK_ID;
			if (!pState->CheckNumber(0, iId))
				return false;
			// Negative ids, INVALID_NETWORK_ID included, give null without asking the manager.
			pState->ReturnObject(iId >= 0 ? Manager(pUser)->GetObjectFromId(iId) : nullptr);
			return true;
		}

		bool FunctionGetElementFromName(CNativeState* pState, int argc, void* pUser)
		{
			const TChar* szName = pState->CheckString(0);
			if (!szName)
				return false;
			pState->ReturnObject(Manager(pUser)->GetObjectFromName(szName));
			return true;
		}

		bool FunctionDestroyElement(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pElement = nullptr;
			if (!CheckElement(pState, pUser, 0, false, &pElement))
				return false;
			// Returns DestroyObject's own result; despawnPlayer passes the same two flags.
			pState->ReturnBoolean(Manager(pUser)->DestroyObject(pElement, true, false));
			return true;
		}

		bool FunctionRegisterNetObject(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pElement = nullptr;
			if (!CheckElement(pState, pUser, 0, false, &pElement))
				return false;
			// addToWorld is registered on this same native, so the two names behave alike.
			pState->ReturnBoolean(Manager(pUser)->RegisterNetObject(pElement));
			return true;
		}

		// ---- Client

		bool FunctionNetMachineGetIndex(CNativeState* pState, int argc, void* pUser)
		{
			CNetMachine* pMachine = ThisClient(pState, pUser);
			if (!pMachine)
				return false;
			pState->ReturnNumber(pMachine->GetIndex());
			return true;
		}

		bool FunctionNetMachineGetName(CNativeState* pState, int argc, void* pUser)
		{
			CNetMachine* pMachine = ThisClient(pState, pUser);
			if (!pMachine)
				return false;
			pState->ReturnString(pMachine->GetName().c_str(), pMachine->GetName().size());
			return true;
		}

		bool FunctionNetMachineGetGame(CNativeState* pState, int argc, void* pUser)
		{
			CNetMachine* pMachine = ThisClient(pState, pUser);
			if (!pMachine)
				return false;
			// The game id is cast to int32 for ReturnNumber.
			pState->ReturnNumber((int32)pMachine->GetGameId());
			return true;
		}

		bool FunctionNetMachineGetPlayer(CNativeState* pState, int argc, void* pUser)
		{
			CNetMachine* pMachine = ThisClient(pState, pUser);
			if (!pMachine)
				return false;
			pState->ReturnObject(pMachine->GetPlayer());
			return true;
		}

		bool FunctionNetMachineSetPlayer(CNativeState* pState, int argc, void* pUser)
		{
			CNetMachine* pMachine = ThisClient(pState, pUser);
			if (!pMachine)
				return false;
			CNetObject* pElement = nullptr;
			if (!CheckElement(pState, pUser, 0, true, &pElement))
				return false;
			// The argument is optional, so null clears the client's player. The setter exists only
			// when the manager was a server at registration.
			pMachine->SetPlayer(pElement);
			return true;
		}

		bool FunctionNetMachineGetAdministrator(CNativeState* pState, int argc, void* pUser)
		{
			CNetMachine* pMachine = ThisClient(pState, pUser);
			if (!pMachine)
				return false;
			pState->ReturnBoolean(pMachine->IsAdministrator());
			return true;
		}

		bool FunctionNetMachineSetAdministrator(CNativeState* pState, int argc, void* pUser)
		{
			CNetMachine* pMachine = ThisClient(pState, pUser);
			if (!pMachine)
				return false;
			bool bAdministrator = false;
			if (!pState->CheckBoolean(0, bAdministrator))
				return false;
			// The update is sent only on a real change, so setting the value the client already
			// has sends nothing.
			if (bAdministrator != pMachine->IsAdministrator())
			{
				pMachine->SetAdministrator(bAdministrator);
				pMachine->SendUpdate();
			}
			return true;
		}

		bool FunctionNetMachineGetConsole(CNativeState* pState, int argc, void* pUser)
		{
			CNetMachine* pMachine = ThisClient(pState, pUser);
			if (!pMachine)
				return false;
			pState->ReturnBoolean(pMachine->IsConsole());
			return true;
		}

		bool FunctionNetMachineGetIP(CNativeState* pState, int argc, void* pUser)
		{
			CNetMachine* pMachine = ThisClient(pState, pUser);
			if (!pMachine)
				return false;
			// The address is formatted into a 64-character buffer. Null is returned when ToString
			// reports failure.
			if (!Manager(pUser)->IsServer())
				return pState->Error("%s", SERVERSIDE_ONLY);
			TChar szAddress[64];
			if (pMachine->GetIPAddress().ToString(szAddress, sizeof(szAddress)))
				pState->ReturnString(szAddress);
			else
				pState->ReturnNull();
			return true;
		}

		bool FunctionNetMachineGetPing(CNativeState* pState, int argc, void* pUser)
		{
			CNetMachine* pMachine = ThisClient(pState, pUser);
			if (!pMachine)
				return false;
			CNetObjectMgr* pManager = Manager(pUser);
			if (!pManager->IsServer())
				return pState->Error("%s", SERVERSIDE_ONLY);
			// The console has no transport peer to ask, so its ping is always 0.
			if (pMachine->IsConsole())
			{
				pState->ReturnNumber((int32)0);
				return true;
			}
			CNetCompatibilityShim* pSink = pManager->GetEventSink();
			// The transport answers 0xFFFFFFFF, read as -1, for a peer it does not have.
			int32 iPing = (pMachine->GetPeer() && pSink) ? (int32)pSink->GetLastPing(pMachine->GetPeer()) : -1;
			pState->ReturnNumber(iPing);
			return true;
		}

		bool FunctionNetMachineDespawnPlayer(CNativeState* pState, int argc, void* pUser)
		{
			CNetMachine* pMachine = ThisClient(pState, pUser);
			if (!pMachine)
				return false;
			// The strong reference keeps the player object alive while DestroyObject runs. The
			// client's player is cleared afterwards, whatever DestroyObject returned.
			Strong<CNetObject> pPlayer = pMachine->GetPlayer();
			if (pPlayer)
			{
				Manager(pUser)->DestroyObject(pPlayer, true, false);
				pMachine->SetPlayer(nullptr);
			}
			return true;
		}

		bool FunctionNetMachineDisconnect(CNativeState* pState, int argc, void* pUser)
		{
			CNetMachine* pMachine = ThisClient(pState, pUser);
			if (!pMachine)
				return false;
			CNetObjectMgr* pManager = Manager(pUser);
			if (!pManager->IsServer())
				return pState->Error("%s", SERVERSIDE_ONLY);
			// The console is refused with an error. A machine with no peer, or a manager with no
			// event sink, is a silent no-op that still returns true.
			if (pMachine->IsConsole())
				return pState->Error("Cannot disconnect the console");
			CNetCompatibilityShim* pSink = pManager->GetEventSink();
			if (pSink && pMachine->GetPeer())
				pSink->DisconnectPeer(pMachine->GetPeer(), DISCONNECT_BY_SCRIPT);
			return true;
		}

		bool FunctionNetMachineGetData(CNativeState* pState, int argc, void* pUser)
		{
			CNetMachine* pMachine = ThisClient(pState, pUser);
			// A failed 'this' check short-circuits, so the shared template never runs with a null
			// target.
			return pMachine && GetData(pState, pMachine);
		}

		bool FunctionNetMachineSetData(CNativeState* pState, int argc, void* pUser)
		{
			CNetMachine* pMachine = ThisClient(pState, pUser);
			return pMachine && SetData(pState, pMachine);
		}

		bool FunctionNetMachineRemoveData(CNativeState* pState, int argc, void* pUser)
		{
			CNetMachine* pMachine = ThisClient(pState, pUser);
			return pMachine && RemoveData(pState, pMachine);
		}

		bool FunctionNetMachineRemoveAllData(CNativeState* pState, int argc, void* pUser)
		{
			CNetMachine* pMachine = ThisClient(pState, pUser);
			if (!pMachine)
				return false;
			pMachine->ClearData();
			return true;
		}

		// ---- Element

		bool FunctionNetObjectGetId(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pObject = ThisElementInAnyState(pState, pUser);
			if (!pObject)
				return false;
			// A local element answers INVALID_NETWORK_ID, the value IsLocal tests for.
			pState->ReturnNumber(pObject->GetId());
			return true;
		}

		bool FunctionNetObjectGetType(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pObject = ThisElementInAnyState(pState, pUser);
			if (!pObject)
				return false;
			// A mask with the top bit set stays positive.
			uint32 uiMask = pObject->GetTypeMask();
			// For example, a mask of 0x80000000 cast to int32 would come back as -2147483648; sent
			// as int64 it is 2147483648.
			if (uiMask <= (uint32)INT32_MAX)
				pState->ReturnNumber((int32)uiMask);
			else
				pState->ReturnNumber((int64)uiMask);
			return true;
		}

		bool FunctionNetObjectIsType(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pObject = ThisElementInAnyState(pState, pUser);
			if (!pObject)
				return false;
			uint32 uiMask = 0;
			if (!pState->CheckNumber(0, uiMask))
				return false;
			// The same every-bit rule as getElementsByType: isType(0) is true for every element.
			pState->ReturnBoolean(pObject->IsType(uiMask));
			return true;
		}

		bool FunctionNetObjectGetNetFlags(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pObject = ThisElementInAnyState(pState, pUser);
			if (!pObject)
				return false;
			// Each read builds a new view, so two reads of netFlags give two distinct objects over
			// the same element's flags.
			CNetObjectFlagsView* pView = new CNetObjectFlagsView(pObject, Manager(pUser)->GetNetObjectFlagsClass());
			pState->ReturnObject(pView);
			// Release drops the reference that new gave; the view then lives on only through the
			// returned value.
			pView->Release();
			return true;
		}

		bool FunctionNetObjectGetIsLocal(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pObject = ThisElementInAnyState(pState, pUser);
			if (!pObject)
				return false;
			pState->ReturnBoolean(pObject->IsLocal());
			return true;
		}

		bool FunctionNetObjectGetIsSyncer(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pObject = ThisElement(pState, pUser);
			if (!pObject)
				return false;
			CNetMachines* pMachines = Manager(pUser)->GetNetMachines();
			CNetMachine* pLocal = pMachines ? pMachines->GetOurMachine() : nullptr;
			// False for a local element, which has no network id, and false when there is no local
			// machine, even if the syncer pointer is null too.
			pState->ReturnBoolean(!pObject->IsLocal() && pLocal && pObject->GetSyncer() == pLocal);
			return true;
		}

		bool FunctionNetObjectGetIsOwner(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pObject = ThisElement(pState, pUser);
			if (!pObject)
				return false;
			CNetObjectMgr* pManager = Manager(pUser);
			CNetMachines* pMachines = pManager->GetNetMachines();
			bool bOwner = false;
			// False until a local machine exists. After that, a server owns every element, and a
			// client owns only its local, unregistered ones.
			if (pMachines && pMachines->GetOurMachine())
				bOwner = pManager->IsServer() || pObject->IsLocal();
			pState->ReturnBoolean(bOwner);
			return true;
		}

		bool FunctionNetObjectGetSyncer(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pObject = ThisElement(pState, pUser);
			if (!pObject)
				return false;
			pState->ReturnObject(pObject->GetSyncer());
			return true;
		}

		// The syncer property: a number names a slot; a client or null is taken
		// unless the syncer was forced.
		bool FunctionNetObjectAssignSyncer(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pObject = ThisElement(pState, pUser);
			if (!pObject)
				return false;
			CArgument* pValue = pState->GetArgument(0);
			// A number names a slot, and SetSyncerId applies the none and forced rules itself.
			// This path skips the connection check used for a client value.
			if (pValue && pValue->IsNumber())
			{
				int32 iIndex = -1;
				if (!pState->CheckNumber(0, iIndex))
					return false;
				pObject->SetSyncerId(iIndex);
				return true;
			}
			CNetMachine* pMachine = nullptr;
			if (!CheckClient(pState, pUser, 0, true, &pMachine))
				return false;
			// A client that left is refused; null passes and means "no syncer".
			if (pMachine && !IsConnected(Manager(pUser), pMachine))
				return pState->Error("%s", CLIENT_NOT_CONNECTED);
			// A forced syncer is kept silently, without an error. The setSyncer method below
			// always applies its client and passes its own forced argument.
			if (!pObject->GetFlag(tNetObjectFlags::FORCED_SYNCER))
				pObject->SetSyncer(pMachine, false);
			return true;
		}

		// setSyncer(client or null, forced = false).
		bool FunctionNetObjectSetSyncer(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pObject = ThisElement(pState, pUser);
			if (!pObject)
				return false;
			CNetMachine* pMachine = nullptr;
			if (!CheckClient(pState, pUser, 0, true, &pMachine))
				return false;
			bool bForced = false;
			// The forced argument is optional and defaults to false; a present non-boolean fails
			// before anything changes.
			if (pState->GetArgumentCount() > 1 && !pState->CheckBoolean(1, bForced))
				return false;
			if (pMachine && !IsConnected(Manager(pUser), pMachine))
				return pState->Error("%s", CLIENT_NOT_CONNECTED);
			pObject->SetSyncer(pMachine, bForced);
			return true;
		}

		bool FunctionNetObjectGetSyncerId(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pObject = ThisElement(pState, pUser);
			if (!pObject)
				return false;
			CNetMachine* pSyncer = pObject->GetSyncer();
			// -1 when there is no syncer, the same value INVALID_CLIENT_ID defines.
			pState->ReturnNumber(pSyncer ? pSyncer->GetIndex() : (int32)-1);
			return true;
		}

		bool FunctionNetObjectSetSyncerId(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pObject = ThisElement(pState, pUser);
			if (!pObject)
				return false;
			int32 iIndex = -1;
			if (!pState->CheckNumber(0, iIndex))
				return false;
			// The same path as the numeric branch of the syncer property, so a forced syncer is
			// left alone here too.
			pObject->SetSyncerId(iIndex);
			return true;
		}

		bool FunctionNetObjectGetDimension(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pObject = ThisElement(pState, pUser);
			if (!pObject)
				return false;
			pState->ReturnNumber(pObject->GetDimension());
			return true;
		}

		bool FunctionNetObjectSetDimension(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pObject = ThisElement(pState, pUser);
			if (!pObject)
				return false;
			int32 iDimension = 0;
			if (!pState->CheckNumber(0, iDimension))
				return false;
			// Any int32 is passed on; SetDimension applies its own rules.
			pObject->SetDimension(iDimension);
			return true;
		}

		bool FunctionNetObjectGetParent(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pObject = ThisElement(pState, pUser);
			if (!pObject)
				return false;
			pState->ReturnObject(pObject->GetParent());
			return true;
		}

		bool FunctionNetObjectSetParent(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pObject = ThisElement(pState, pUser);
			if (!pObject)
				return false;
			CNetObject* pParent = nullptr;
			if (!CheckElement(pState, pUser, 0, true, &pParent))
				return false;
			// The parent it has already is no change; any other refusal is an error.
			if (pParent == pObject->GetParent())
				return true;
			// The refusal text is null when SetParent would accept. Checking it first gives the
			// script the reason, so SetParent's result needs no test: every refusal case has
			// already been reported.
			if (const TChar* szRefusal = pObject->GetParentRefusal(pParent))
				return pState->Error("%s", szRefusal);
			pObject->SetParent(pParent);
			return true;
		}

		bool FunctionNetObjectGetChildren(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pObject = ThisElement(pState, pUser);
			if (!pObject)
				return false;
			// The array is sized from the child count, but the scan covers all MAX_CHILDREN slots
			// because children may sit in any slot with gaps. For example, slots 0 and 5 in use
			// give two entries.
			CArgumentArray* pArray = new CArgumentArray(pObject->GetChildCount());
			for (uint32 i = 0; i < CNetObject::MAX_CHILDREN; i++)
			{
				if (CNetObject* pChild = pObject->GetChild(i))
					pArray->AddObject(pChild);
			}
			pState->ReturnAndOwn(pArray);
			return true;
		}

		bool FunctionNetObjectGetName(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pObject = ThisElement(pState, pUser);
			if (!pObject)
				return false;
			// An unnamed element reads as null, not an empty string. Because SetName treats "" as
			// unnamed, setting "" reads back as null.
			if (pObject->HasName())
				pState->ReturnString(pObject->GetName().c_str(), pObject->GetName().size());
			else
				pState->ReturnNull();
			return true;
		}

		bool FunctionNetObjectSetName(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pObject = ThisElement(pState, pUser);
			if (!pObject)
				return false;
			// Null or undefined unnames the element. A missing argument is not caught here and
			// falls through to CheckString, which refuses it.
			if (IsNullOrUndefined(pState->GetArgument(0)))
			{
				pObject->SetName(nullptr);
				return true;
			}
			const TChar* szName = pState->CheckString(0);
			if (!szName)
				return false;
			pObject->SetName(szName);
			return true;
		}

		bool FunctionNetObjectGetResource(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pObject = ThisElement(pState, pUser);
			if (!pObject)
				return false;
			pState->ReturnObject(pObject->GetResource());
			return true;
		}

		bool FunctionNetObjectSetResource(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pObject = ThisElement(pState, pUser);
			if (!pObject)
				return false;
			CArgument* pValue = pState->GetArgument(0);
			// Null or undefined detaches the element from any resource; anything else must be an
			// object of the resource manager's Resource class.
			if (IsNullOrUndefined(pValue))
			{
				pObject->SetResource(nullptr);
				return true;
			}
			CResourceMgr* pResources = Manager(pUser)->GetResourceMgr();
			ReflectedClass* pClass = pResources ? pResources->GetResourceClass() : nullptr;
			CResource* pResource = nullptr;
			if (!CheckArgument(pState, pClass, "Resource", 0, false, &pResource))
				return false;
			// Only a running resource takes elements: a stopped one would never
			// take them with it, and a stopping one has already let its own go.
			if (!CheckCanOwnElements(pState, pResource))
				return false;
			// The header keeps the resource in a Weak pointer, so owning an element does not keep
			// a resource alive.
			pObject->SetResource(pResource);
			return true;
		}

		// A stream distance: any number from 0 up, infinity included.
		bool CheckDistance(CNativeState* pState, float& fDistance)
		{
			if (!pState->CheckNumber(0, fDistance))
				return false;
			// NaN needs its own test because NaN < 0 is false. For example, NaN and -1 are
			// refused, while 0 and infinity are taken. Nothing compares the in distance with the
			// out distance.
			if (std::isnan(fDistance) || fDistance < 0.0f)
				return pState->Error("Invalid distance");
			return true;
		}

		bool FunctionNetObjectGetStreamInDistance(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pObject = ThisElement(pState, pUser);
			if (!pObject)
				return false;
			pState->ReturnNumber(pObject->GetStreamInDistance());
			return true;
		}

		bool FunctionNetObjectSetStreamInDistance(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pObject = ThisElement(pState, pUser);
			float fDistance = 0.0f;
			// The 'this' check runs first and short-circuits, so a bad 'this' is reported before
			// the distance argument is read.
			if (!pObject || !CheckDistance(pState, fDistance))
				return false;
			pObject->SetStreamInDistance(fDistance);
			return true;
		}

		bool FunctionNetObjectGetStreamOutDistance(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pObject = ThisElement(pState, pUser);
			if (!pObject)
				return false;
			pState->ReturnNumber(pObject->GetStreamOutDistance());
			return true;
		}

		bool FunctionNetObjectSetStreamOutDistance(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pObject = ThisElement(pState, pUser);
			float fDistance = 0.0f;
			if (!pObject || !CheckDistance(pState, fDistance))
				return false;
			pObject->SetStreamOutDistance(fDistance);
			return true;
		}

		bool FunctionNetObjectGetData(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pObject = ThisElement(pState, pUser);
			return pObject && GetData(pState, pObject);
		}

		bool FunctionNetObjectSetData(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pObject = ThisElement(pState, pUser);
			return pObject && SetData(pState, pObject);
		}

		bool FunctionNetObjectRemoveData(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pObject = ThisElement(pState, pUser);
			return pObject && RemoveData(pState, pObject);
		}

		bool FunctionNetObjectRemoveAllData(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pObject = ThisElement(pState, pUser);
			if (!pObject)
				return false;
			pObject->ClearData();
			return true;
		}

		bool FunctionNetObjectIsCreatedFor(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pObject = ThisElement(pState, pUser);
			CNetMachine* pMachine = nullptr;
			if (!pObject || !CheckClient(pState, pUser, 0, false, &pMachine))
				return false;
			// IsConnected runs first, so a client that left answers false instead of being looked
			// up by its stale slot.
			pState->ReturnBoolean(IsConnected(Manager(pUser), pMachine) && pObject->IsCreatedFor(pMachine));
			return true;
		}

		bool FunctionNetObjectExistsFor(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pObject = ThisElement(pState, pUser);
			CNetMachine* pMachine = nullptr;
			if (!pObject || !CheckClient(pState, pUser, 0, false, &pMachine))
				return false;
			// IsConnected has already made sure the index is at least 0 before it is cast to
			// size_t.
			pState->ReturnBoolean(IsConnected(Manager(pUser), pMachine) && pObject->ExistsFor((size_t)pMachine->GetIndex()));
			return true;
		}

		bool FunctionNetObjectSetExistsFor(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pObject = ThisElement(pState, pUser);
			CNetMachine* pMachine = nullptr;
			if (!pObject || !CheckClient(pState, pUser, 0, false, &pMachine))
				return false;
			bool bExists = false;
			if (!pState->CheckBoolean(1, bExists))
				return false;
			// Unlike existsFor, which answers false for a client that left, setExistsFor makes
			// this an error and changes nothing.
			if (!IsConnected(Manager(pUser), pMachine))
				return pState->Error("%s", CLIENT_NOT_CONNECTED);
			pObject->SetExistsFor((size_t)pMachine->GetIndex(), bExists);
			return true;
		}

		bool FunctionNetObjectClearExistsFor(CNativeState* pState, int argc, void* pUser)
		{
			CNetObject* pObject = ThisElement(pState, pUser);
			if (!pObject)
				return false;
			// Sets the exists-for bit of every one of the MAX_MACHINES slots, connected or not,
			// through the per-slot setter.
			for (size_t i = 0; i < CNetObject::MAX_MACHINES; i++)
				pObject->SetExistsFor(i, true);
			return true;
		}

		// position and rotation, typed (as script hosts reach them) and as
		// natives: the element's own accessor, and the error when it refuses.
		const TChar POSITION_UNREAD[] = "Unable to get position";
		const TChar POSITION_REFUSED[] = "Unable to set position";
		const TChar ROTATION_UNREAD[] = "Unable to get rotation";
		const TChar ROTATION_REFUSED[] = "Unable to set the rotation";

		// The typed accessors are what a script's every move and read of a
		// place or turn runs: their checks are compiled into them whole
		// (flatten), not called one by one.
		template<bool (CNetObject::*GET)(CVector3D&), const TChar* ERROR>
		[[gnu::flatten]] bool GetElementVector(CNativeState* pState, void* pUser, CVector3D& vec)
		{
			CNetObject* pObject = ThisElement(pState, pUser);
			if (!pObject)
				return false;
			// The base CNetObject accessors return false, so an element class without its own
			// position or rotation always ends in this error.
			return (pObject->*GET)(vec) || pState->Error("%s", ERROR);
		}

		template<bool (CNetObject::*SET)(const CVector3D&), const TChar* ERROR>
		[[gnu::flatten]] bool SetElementVector(CNativeState* pState, void* pUser, const CVector3D& vec)
		{
			CNetObject* pObject = ThisElement(pState, pUser);
			if (!pObject)
				return false;
			// IsWorldVector is checked first, so a rejected vector never reaches the element's
			// setter. Both failures report the same text.
			if (!IsWorldVector(vec) || !(pObject->*SET)(vec))
				return pState->Error("%s", ERROR);
			return true;
		}

		// The setter native: 'this', then the value, then the typed setter's checks.
		template<Vector3Setter SET>
		bool FunctionElementSetVector(CNativeState* pState, int argc, void* pUser)
		{
			CVector3D vec;
			// 'this' is checked before the vector is read, so a bad 'this' fails before the
			// argument; SET checks 'this' again on its own.
			if (!ThisElement(pState, pUser) || !pState->CheckVector3D(0, vec))
				return false;
			return SET(pState, pUser, vec);
		}

		// Each typed accessor is bound once. The property registration below wires it both through
		// the native wrappers and through SetVector3Access.
		constexpr Vector3Getter GetElementPosition = GetElementVector<&CNetObject::GetPosition, POSITION_UNREAD>;
		constexpr Vector3Setter SetElementPosition = SetElementVector<&CNetObject::SetPosition, POSITION_REFUSED>;
		constexpr Vector3Getter GetElementRotation = GetElementVector<&CNetObject::GetRotation, ROTATION_UNREAD>;
		constexpr Vector3Setter SetElementRotation = SetElementVector<&CNetObject::SetRotation, ROTATION_REFUSED>;

		// ---- NetObjectFlags

		template<tNetObjectFlags::eFlag FLAG>
		bool FunctionNetObjectFlagsGetFlag(CNativeState* pState, int argc, void* pUser)
		{
			CNetObjectFlagsView* pView = ThisFlags(pState, pUser);
			if (!pView)
				return false;
			// Reads go through the strong reference and work for a destroyed element as well.
			pState->ReturnBoolean(pView->m_pObject->GetFlag(FLAG));
			return true;
		}

		template<tNetObjectFlags::eFlag FLAG>
		bool FunctionNetObjectFlagsSetFlag(CNativeState* pState, int argc, void* pUser)
		{
			CNetObjectFlagsView* pView = ThisFlags(pState, pUser);
			bool bValue = false;
			if (!pView || !pState->CheckBoolean(0, bValue))
				return false;
			// The flags of a destroyed element are read, never changed.
			if (pView->m_pObject->IsDestroyed())
				return pState->Error("%s", ELEMENT_DESTROYED);
			// Only the one bit named by FLAG changes; the other flags, including the kept top
			// bits, stay as they were.
			pView->m_pObject->SetFlag(FLAG, bValue);
			return true;
		}

		template<tNetObjectFlags::eFlag FLAG>
		void AddFlagProperty(ReflectedClass* pClass, void* pUser, const TChar* szName, bool bWritable)
		{
			// A read-only flag gets a null setter, so scripts can read it but not assign it.
			pClass->AddProperty(pUser, szName, ARGUMENT_BOOLEAN, FunctionNetObjectFlagsGetFlag<FLAG>,
				bWritable ? FunctionNetObjectFlagsSetFlag<FLAG> : (NativeFunction)nullptr);
		}

		const NativeFunction NO_SETTER = nullptr;
	}

	void RegisterNetObjectFunctions(CScripting* pScripting, CNetObjectMgr* pManager)
	{
		ReflectedNamespace* pGlobal = &pScripting->m_Global;
		void* pUser = pManager;

		// The three classes are created and handed to the manager before any member is added,
		// because every native finds its classes through the manager.
		ReflectedClass* pClient = pGlobal->NewClass("Client", nullptr);
		ReflectedClass* pElement = pGlobal->NewClass("Element", nullptr);
		ReflectedClass* pFlags = pGlobal->NewClass("NetObjectFlags", nullptr);
		pManager->SetScriptClasses(pClient, pElement, pFlags);

		pGlobal->AddProperty(pUser, "localClient", ARGUMENT_OBJECT, FunctionGetLocalClient, NO_SETTER);
		pGlobal->AddProperty(pUser, "localPlayer", ARGUMENT_OBJECT, FunctionGetLocalPlayer, NO_SETTER);
		pGlobal->RegisterFunction("getConsole", "", FunctionGetConsole, pUser);
		pGlobal->RegisterFunction("getClients", "", FunctionGetClients, pUser);
		pGlobal->RegisterFunction("getClient", "i", FunctionGetClient, pUser);
		pGlobal->RegisterFunction("getClientFromPlayerElement", "x", FunctionGetClientFromPlayerElement, pUser);
		pGlobal->RegisterFunction("getElementsByType", "i", FunctionGetElementsByType, pUser);
		pGlobal->RegisterFunction("getElementFromId", "i", FunctionGetElementFromId, pUser);
		pGlobal->RegisterFunction("getElementFromName", "s", FunctionGetElementFromName, pUser);
		pGlobal->RegisterFunction("destroyElement", "x", FunctionDestroyElement, pUser);
		pGlobal->RegisterFunction("registerNetObject", "x", FunctionRegisterNetObject, pUser);
		pGlobal->RegisterFunction("addToWorld", "x", FunctionRegisterNetObject, pUser, true);

		pClient->AddProperty(pUser, "index", ARGUMENT_INTEGER, FunctionNetMachineGetIndex, NO_SETTER);
		pClient->AddProperty(pUser, "name", ARGUMENT_STRING, FunctionNetMachineGetName, NO_SETTER);
		pClient->AddProperty(pUser, "game", ARGUMENT_INTEGER, FunctionNetMachineGetGame, NO_SETTER);
		// Only the server hands out players.
		pClient->AddProperty(pUser, "player", ARGUMENT_OBJECT, FunctionNetMachineGetPlayer,
			pManager->IsServer() ? FunctionNetMachineSetPlayer : NO_SETTER);
		pClient->AddProperty(pUser, "administrator", ARGUMENT_BOOLEAN, FunctionNetMachineGetAdministrator,
			FunctionNetMachineSetAdministrator);
		pClient->AddProperty(pUser, "console", ARGUMENT_BOOLEAN, FunctionNetMachineGetConsole, NO_SETTER);
		pClient->AddProperty(pUser, "ip", ARGUMENT_STRING, FunctionNetMachineGetIP, NO_SETTER);
		pClient->AddProperty(pUser, "ping", ARGUMENT_INTEGER, FunctionNetMachineGetPing, NO_SETTER);
		pClient->RegisterFunction("despawnPlayer", "t", FunctionNetMachineDespawnPlayer, pUser);
		pClient->RegisterFunction("disconnect", "t", FunctionNetMachineDisconnect, pUser);
		pClient->RegisterFunction("getData", "ts", FunctionNetMachineGetData, pUser);
		pClient->RegisterFunction("setData", "ts.|b", FunctionNetMachineSetData, pUser);
		pClient->RegisterFunction("removeData", "ts", FunctionNetMachineRemoveData, pUser);
		pClient->RegisterFunction("removeAllData", "t", FunctionNetMachineRemoveAllData, pUser);

		pElement->AddProperty(pUser, "id", ARGUMENT_INTEGER, FunctionNetObjectGetId, NO_SETTER);
		pElement->AddProperty(pUser, "type", ARGUMENT_INTEGER, FunctionNetObjectGetType, NO_SETTER);
		pElement->RegisterFunction("isType", "ti", FunctionNetObjectIsType, pUser);
		pElement->AddProperty(pUser, "netFlags", ARGUMENT_OBJECT, FunctionNetObjectGetNetFlags, NO_SETTER);
		pElement->AddProperty(pUser, "isLocal", ARGUMENT_BOOLEAN, FunctionNetObjectGetIsLocal, NO_SETTER);
		pElement->AddProperty(pUser, "isSyncer", ARGUMENT_BOOLEAN, FunctionNetObjectGetIsSyncer, NO_SETTER);
		pElement->AddProperty(pUser, "isOwner", ARGUMENT_BOOLEAN, FunctionNetObjectGetIsOwner, NO_SETTER);
		// The syncer property keeps a forced syncer, while setSyncer always replaces it.
		pElement->AddProperty(pUser, "syncer", ARGUMENT_OBJECT, FunctionNetObjectGetSyncer, FunctionNetObjectAssignSyncer);
		pElement->AddProperty(pUser, "syncerId", ARGUMENT_INTEGER, FunctionNetObjectGetSyncerId, FunctionNetObjectSetSyncerId);
		pElement->AddProperty(pUser, "dimension", ARGUMENT_INTEGER, FunctionNetObjectGetDimension, FunctionNetObjectSetDimension);
		pElement->AddProperty(pUser, "parent", ARGUMENT_OBJECT, FunctionNetObjectGetParent, FunctionNetObjectSetParent);
		pElement->AddProperty(pUser, "children", ARGUMENT_ARRAY, FunctionNetObjectGetChildren, NO_SETTER);
		pElement->AddProperty(pUser, "name", ARGUMENT_STRING, FunctionNetObjectGetName, FunctionNetObjectSetName);
		pElement->AddProperty(pUser, "resource", ARGUMENT_OBJECT, FunctionNetObjectGetResource, FunctionNetObjectSetResource);
		pElement->AddProperty(pUser, "streamInDistance", ARGUMENT_FLOAT, FunctionNetObjectGetStreamInDistance,
			FunctionNetObjectSetStreamInDistance);
		pElement->AddProperty(pUser, "streamOutDistance", ARGUMENT_FLOAT, FunctionNetObjectGetStreamOutDistance,
			FunctionNetObjectSetStreamOutDistance);
		pElement->RegisterFunction("getData", "ts", FunctionNetObjectGetData, pUser);
		pElement->RegisterFunction("setData", "ts.|b", FunctionNetObjectSetData, pUser);
		pElement->RegisterFunction("removeData", "ts", FunctionNetObjectRemoveData, pUser);
		pElement->RegisterFunction("removeAllData", "t", FunctionNetObjectRemoveAllData, pUser);
		pElement->RegisterFunction("setSyncer", "tx|b", FunctionNetObjectSetSyncer, pUser);
		pElement->RegisterFunction("isCreatedFor", "tx", FunctionNetObjectIsCreatedFor, pUser);
		pElement->RegisterFunction("existsFor", "tx", FunctionNetObjectExistsFor, pUser);
		pElement->RegisterFunction("setExistsFor", "txb", FunctionNetObjectSetExistsFor, pUser);
		pElement->RegisterFunction("clearExistsFor", "t", FunctionNetObjectClearExistsFor, pUser);
		pElement->AddProperty(pUser, "position", ARGUMENT_VECTOR3D, Vector3GetterNative<GetElementPosition>,
			FunctionElementSetVector<SetElementPosition>)->SetVector3Access(GetElementPosition, SetElementPosition);
		pElement->AddProperty(pUser, "rotation", ARGUMENT_VECTOR3D, Vector3GetterNative<GetElementRotation>,
			FunctionElementSetVector<SetElementRotation>)->SetVector3Access(GetElementRotation, SetElementRotation);
		// Rotation is also reachable as the getRotation and setRotation methods, which share the
		// property's natives.
		pElement->RegisterFunction("getRotation", "t", Vector3GetterNative<GetElementRotation>, pUser, true);
		pElement->RegisterFunction("setRotation", "tv", FunctionElementSetVector<SetElementRotation>, pUser, true);

		// Registered and deleting are read-only; every other flag is writable from scripts.
		AddFlagProperty<tNetObjectFlags::REGISTERED>(pFlags, pUser, "registered", false);
		AddFlagProperty<tNetObjectFlags::DELETING>(pFlags, pUser, "deleting", false);
		AddFlagProperty<tNetObjectFlags::ON_ALL_DIMENSIONS>(pFlags, pUser, "onAllDimensions", true);
		AddFlagProperty<tNetObjectFlags::FORCED_SYNCER>(pFlags, pUser, "forcedSyncer", true);
		AddFlagProperty<tNetObjectFlags::FIND_SYNCER>(pFlags, pUser, "findSyncer", true);
		AddFlagProperty<tNetObjectFlags::SEND_SYNC>(pFlags, pUser, "sendSync", true);
		AddFlagProperty<tNetObjectFlags::DISTANCE_STREAMING>(pFlags, pUser, "distanceStreaming", true);
		AddFlagProperty<tNetObjectFlags::ALWAYS_EXIST_FOR_SYNCER>(pFlags, pUser, "alwaysExistForSyncer", true);
		AddFlagProperty<tNetObjectFlags::DEFAULT_EXISTANCE>(pFlags, pUser, "defaultExistance", true);
		AddFlagProperty<tNetObjectFlags::TRANSIENT>(pFlags, pUser, "transient", true);
		AddFlagProperty<tNetObjectFlags::ONLY_SYNC_IF_DETACHED>(pFlags, pUser, "onlySyncIfDetached", true);
		AddFlagProperty<tNetObjectFlags::NETWORKED>(pFlags, pUser, "networked", true);
	}

	void DefineNetObjectConstants(CDefineHandlers* pDefines)
	{
		pDefines->Define("INVALID_NETWORK_ID", (int)INVALID_NETWORK_ID);
		// -1, the same value syncerId returns when there is no syncer and that SetSyncerId takes
		// as none.
		pDefines->Define("INVALID_CLIENT_ID", -1);
	}
}
