// The game's script natives about its clients: the cameraInterior property,
// fadeCamera and the GTA IV matchmaking functions, each a packet to one client.
#include "GTAScriptAPI.h"
#include "GTAScriptArguments.h"
#include "GTAServer.h"
#include "Engine/TavrinStream.h"

using namespace Tavrin3D;
using namespace GTAScript;
using namespace Tavrin3D::ToClient;

namespace
{
	// Bits of the fade packet's flags.
	enum : uint8_t { FADE_IN = 1 << 0, FADE_COLOUR = 1 << 1 };

	// 'this' as a client of the game.
	CGTAClient* ThisClient(CNativeState* pState, void* pUser)
	{
		// Uses the manager's client class, so 'this' must be an object of that class before the
		// cast is tried.
		ReflectedClass* pClass = Manager(pUser)->GetClientClass();
		CBaseObject* pObject = nullptr;
		if (!pState->GetThis(pClass, &pObject))
			return nullptr;
		// Passing the class check only proves the reflected class; the dynamic_cast also requires
		// the object to be a CGTAClient, and a failure records an error naming Client.
		CGTAClient* pClient = dynamic_cast<CGTAClient*>(pObject);
		if (!pClient)
			pState->Error("%s expected for 'this'", "Client");
		return pClient;
	}

	// A client argument of the game; null after recording the type error.
	CGTAClient* CheckClient(CNativeState* pState, void* pUser, size_t n)
	{
		CBaseObject* pObject = nullptr;
		// Argument n must be of the client class; the error below numbers it from 1, so argument 0
		// is reported as argument 1.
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
		// A null client or the console gets nothing, and the caller still reports success.
		if (pClient && !pClient->IsConsole())
			pClient->SendPacket(pPacket, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 0);
	}

	bool FunctionClientGetCameraInterior(CNativeState* pState, int, void* pUser)
	{
		CGTAClient* pClient = ThisClient(pState, pUser);
		if (!pClient)
			return false;
		// The stored interior is a byte, widened to a script integer.
		pState->ReturnNumber((int32)pClient->GetCameraInterior());
		return true;
	}

	bool FunctionClientSetCameraInterior(CNativeState* pState, int, void* pUser)
	{
		CGTAClient* pClient = ThisClient(pState, pUser);
		int64 iInterior = 0;
		if (!pClient || !pState->CheckNumber(0, iInterior))
			return false;
		// The cast keeps the low 8 bits, so 300 is stored as 44 and sent as 44.
		pClient->SetCameraInterior((uint8_t)iInterior);
		Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(CLIENT_PACKET_CAMERA_INTERIOR));
		// Sends the stored byte, not the script's number, so the client gets exactly what the
		// server keeps.
		CBinaryWriter(pPacket).WriteUInt8(pClient->GetCameraInterior());
		SendToClient(pClient, pPacket);
		return true;
	}

	bool FunctionGTAFadeCamera(CNativeState* pState, int, void* pUser)
	{
		CGTAClient* pClient = CheckClient(pState, pUser, 0);
		if (!pClient)
			return false;
		// Only the fade direction is required; duration defaults to 1 second and colour to 0.
		bool bFadeIn = false;
		float fDuration = 1.0f;
		int64 iColour = 0;
		if (!pState->CheckBoolean(1, bFadeIn))
			return false;
		// The duration is checked only when a third argument is present, and it must be finite and
		// fit in a float.
		if (pState->GetArgumentCount() > 2 && !CheckFiniteNumber(pState, 2, fDuration))
			return false;
		if (!OptionalNumber(pState, 3, iColour))
			return false;
		// Only the low 32 bits of the script's colour are kept.
		uint32_t uiColour = (uint32_t)iColour;
		Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(CLIENT_PACKET_FADE_CAMERA));
		CBinaryWriter writer(pPacket);
		// Fade in with colour 0xFF000000 gives flags 3 and a 9-byte body; fade out with colour 0
		// gives flags 0, no colour field and a 5-byte body.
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
		// Checked before any argument, so on other games the arguments are never read.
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
		// Argument 0 is the client, 1 and 2 the two session values.
		if (!pClient || !pState->CheckNumber(1, uiA) || !pState->CheckNumber(2, uiB))
			return false;
		// The values are kept on the client before sending, so a later joinSession naming this
		// client as host copies them.
		pClient->SetSessionA(uiA);
		pClient->SetSessionB(uiB);
		Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(uiPacket));
		CBinaryWriter writer(pPacket);
		writer.WriteUInt32(uiA);
		writer.WriteUInt32(uiB);
		SendToClient(pClient, pPacket);
		return true;
	}

	bool FunctionGTAQuickMatch(CNativeState* pState, int, void* pUser)
	{
		// The quick match uses the game packet id; host uses the client packet id; both bodies are
		// the same two u32 values.
		return SendSession(pState, pUser, GAME_PACKET_IV_QUICK_MATCH);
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
		// The host is argument 1 and is checked only after the joining client.
		CGTAClient* pHost = CheckClient(pState, pUser, 1);
		if (!pHost)
			return false;
		// The joining client takes the host's stored session values as its own.
		pClient->SetSessionA(pHost->GetSessionA());
		pClient->SetSessionB(pHost->GetSessionB());
		Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(CLIENT_PACKET_JOIN_SESSION));
		CBinaryWriter writer(pPacket);
		writer.WriteUInt32(pHost->GetSessionA());
		writer.WriteUInt32(pHost->GetSessionB());
		// The host's index follows the two session values, so this body is 12 bytes.
		writer.WriteUInt32((uint32_t)pHost->GetIndex());
		SendToClient(pClient, pPacket);
		return true;
	}
}

void RegisterClientFunctions(CGTAServerManager* pManager, CScripting* pScripting)
{
	void* pUser = pManager;
	ReflectedNamespace* pGTA = pManager->GetNamespace();
	// Without a client class, cameraInterior is not registered, though the functions below still
	// are.
	if (ReflectedClass* pClient = pManager->GetClientClass())
		pClient->AddProperty(pUser, "cameraInterior", ARGUMENT_INTEGER, FunctionClientGetCameraInterior, FunctionClientSetCameraInterior);
	pGTA->RegisterFunction("fadeCamera", "xb|fi", FunctionGTAFadeCamera, pUser);
	// fadeCamera is reachable both as gta.fadeCamera and as a global with the same signature.
	pScripting->m_Global.RegisterFunction("fadeCamera", "xb|fi", FunctionGTAFadeCamera, pUser, true);
	// quickMatch and hostSession share one signature; joinSession takes two clients.
	pGTA->RegisterFunction("quickMatch", "xii", FunctionGTAQuickMatch, pUser);
	pGTA->RegisterFunction("hostSession", "xii", FunctionGTAHostSession, pUser);
	pGTA->RegisterFunction("joinSession", "xx", FunctionGTAJoinSession, pUser);
}
