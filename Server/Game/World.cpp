// The world state: clock, weather, timer and bridge, their packets and the
// per-frame processing of the game layer.
#include "World.h"
#include <cmath>
#include "GameNames.h"
#include "GTAServerManager.h"
#include "Engine/TavrinDebug.h"
#include "Engine/TavrinStream.h"
#include "Engine/TavrinTime.h"
#include "Multiplayer/NetMachine.h"

using namespace Tavrin3D;
using namespace Tavrin3D::ToClient;

// The bridge starts at 1, the value SetSSVBridgeEnabled gives for a timer of 0, so it counts as
// enabled from the start.
CWorld::CWorld(CGTAServerManager* pManager)
	: m_pManager(pManager), m_ucWeather(0), m_bWeatherForced(0), m_bWeatherChanged(0), m_bClockChanged(0),
	  m_uiLastCounterMilliseconds(OS::GetTicks()), m_uiTimer(0), m_uiBridge(1), m_dResyncAccumulator(0.0)
{
}

ReflectedClass* CWorld::GetReflectedClass()
{
	// Without a manager the base object's class is returned instead.
	return m_pManager ? m_pManager->GetClass(GTA_CLASS_WORLD) : CBaseObject::GetReflectedClass();
}

// ---- Packets to one client

bool CWorld::CanSendTo(CNetMachine* pClient) const
{
	return pClient && !pClient->IsConsole();
}

void CWorld::CheckClientGame(CNetMachine* pClient) const
{
	uint32_t uiGameId = m_pManager ? m_pManager->GetGameId() : GAME_ID_UNKNOWN;
	// Without a manager the client is compared against GAME_ID_UNKNOWN, so a client with a known
	// game id trips the assertion.
	if (pClient->GetGameId() != uiGameId)
		TASSERT_TEXT("pClient->m_GameId == m_pManager->m_pServer->m_GameId");
}

void CWorld::Send(CNetMachine* pClient, Packet* pPacket)
{
	pClient->SendPacket(pPacket, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 0);
}

void CWorld::SyncClock(CNetMachine* pClient)
{
	// Without a manager the time-sync switch is not consulted and the clock always goes.
	if (!CanSendTo(pClient) || (m_pManager && !m_pManager->IsTimeSyncEnabled()))
		return;
	CheckClientGame(pClient);
	Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(WORLD_PACKET_CLOCK));
	CBinaryWriter writer(pPacket);
	writer.WriteUInt8(m_Clock.GetHour());
	writer.WriteUInt8(m_Clock.GetMinute());
	writer.WriteUInt16((uint16_t)m_Clock.GetMinuteFraction());
	Send(pClient, pPacket);
}

void CWorld::SyncWeather(CNetMachine* pClient, bool bForced)
{
	if (!CanSendTo(pClient) || (m_pManager && !m_pManager->IsWeatherSyncEnabled()))
		return;
	CheckClientGame(pClient);
	Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(WORLD_PACKET_WEATHER));
	CBinaryWriter writer(pPacket);
	writer.WriteUInt8(bForced ? 1 : 0);
	writer.WriteUInt8(m_ucWeather);
	Send(pClient, pPacket);
}

void CWorld::SyncTimer(CNetMachine* pClient)
{
	if (!CanSendTo(pClient))
		return;
	CheckClientGame(pClient);
	Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(WORLD_PACKET_TIMER));
	CBinaryWriter(pPacket).WriteUInt64(m_uiTimer);
	Send(pClient, pPacket);
}

void CWorld::SyncMinuteDuration(CNetMachine* pClient)
{
	if (!CanSendTo(pClient))
		return;
	CheckClientGame(pClient);
	Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(WORLD_PACKET_MINUTE_DURATION));
	// Milliseconds, truncated; the clock keeps the duration within 32 bits of them.
	CBinaryWriter(pPacket).WriteUInt32((uint32_t)(m_Clock.GetMinuteDuration() * 1000.0));
	Send(pClient, pPacket);
}

void CWorld::SyncSSVBridge(CNetMachine* pClient)
{
	// The bridge skips CheckClientGame: the game-id test above already limits it to GTA III
	// clients, even on a server of another game.
	if (!CanSendTo(pClient) || pClient->GetGameId() != GAME_ID_GTA_III)
		return;
	Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(WORLD_PACKET_SSV_BRIDGE));
	CBinaryWriter(pPacket).WriteUInt64(m_uiBridge);
	Send(pClient, pPacket);
}

void CWorld::SendWorldState(CNetMachine* pClient)
{
	SyncMinuteDuration(pClient);
	SyncClock(pClient);
	SyncWeather(pClient, true);
	SyncTimer(pClient);
	SyncSSVBridge(pClient);
}

// ---- Packets to every client of the game

template<class F> void CWorld::ForEachClientOfGame(F fnSend)
{
	CNetMachines* pMachines = m_pManager ? m_pManager->GetNetMachines() : nullptr;
	if (!pMachines)
		return;
	size_t count = m_pManager->GetPlayerSlotCount();
	uint32_t uiGameId = m_pManager->GetGameId();
	// Slots at or above the player slot count are never visited, even when they hold a machine.
	for (size_t i = 0; i < count; i++)
	{
		CNetMachine* pClient = pMachines->GetMachine(i);
		if (pClient && pClient->GetGameId() == uiGameId)
			fnSend(pClient);
	}
}

// ---- Frame

void CWorld::Process(double dDeltaTime)
{
	Process(dDeltaTime, OS::GetTicks());
}

void CWorld::Process(double dDeltaTime, uint32_t uiNowMilliseconds)
{
	// The counter wraps after about 49 days; the difference in 32 bits does not care.
	m_uiTimer += (uint32_t)(uiNowMilliseconds - m_uiLastCounterMilliseconds);
	// Storing the reading makes the next frame count from here; with a previous 0xFFFFFF00 and now
	// 0x00000100, the timer gains 0x200, which is 512 ms.
	m_uiLastCounterMilliseconds = uiNowMilliseconds;

	// A frame time that is no elapsed time (the clock reports it) counts as none.
	if (dDeltaTime >= 0.0 && std::isfinite(dDeltaTime))
		m_dResyncAccumulator += dDeltaTime;
	// The clock gets dDeltaTime as passed, including a negative or non-finite one that the
	// accumulator refused.
	m_Clock.Process(dDeltaTime);

	// The comparison is strict, and the reset below drops any excess: an accumulator of 10.3 goes
	// back to 0, so each resync comes a little more than ten seconds after the last.
	if (m_dResyncAccumulator > RESYNC_INTERVAL)
	{
		m_bWeatherChanged = 1;
		m_bClockChanged = 1;
		// The timer has no changed mark, so it is sent here directly; the two marks set above make
		// the clock and weather go later in this same frame.
		ForEachClientOfGame([this](CNetMachine* pClient) { SyncTimer(pClient); });
		m_dResyncAccumulator = 0.0;
	}
	if (m_bClockChanged)
	{
		// SyncClock sends nothing with time sync off; the mark goes either way.
		ForEachClientOfGame([this](CNetMachine* pClient) { SyncClock(pClient); });
		m_bClockChanged = 0;
	}
	if (m_bWeatherChanged)
	{
		// A resync resends the weather with the stored forced flag.
		bool bForced = m_bWeatherForced != 0;
		ForEachClientOfGame([this, bForced](CNetMachine* pClient) { SyncWeather(pClient, bForced); });
		m_bWeatherChanged = 0;
	}
}

// ---- Script-facing setters

void CWorld::SetHour(int64_t iHour)
{
	m_Clock.SetHour(iHour);
	// Setters only mark the clock; the packet goes at the next Process, so several setter calls in
	// one frame give one clock packet.
	m_bClockChanged = 1;
}

void CWorld::SetMinute(int64_t iMinute)
{
	m_Clock.SetMinute(iMinute);
	m_bClockChanged = 1;
}

bool CWorld::SetSecond(double dSecond)
{
	if (!m_Clock.SetSecond(dSecond))
		return false;
	m_bClockChanged = 1;
	return true;
}

bool CWorld::SetMinuteDuration(double dDuration)
{
	if (!m_Clock.SetMinuteDuration(dDuration))
		return false;
	// The duration is sent at once, not marked, and the periodic resync does not repeat it.
	ForEachClientOfGame([this](CNetMachine* pClient) { SyncMinuteDuration(pClient); });
	return true;
}

void CWorld::SetWeather(uint8_t ucWeather)
{
	m_ucWeather = ucWeather;
	m_bWeatherForced = 0;
	m_bWeatherChanged = 1;
}

void CWorld::ForceWeather(uint8_t ucWeather)
{
	m_ucWeather = ucWeather;
	m_bWeatherForced = 1;
	m_bWeatherChanged = 1;
}

void CWorld::SetSSVBridgeEnabled(bool bEnabled)
{
	if (bEnabled)
		m_uiBridge = m_uiTimer != 0 ? m_uiTimer : 1;
	else
		m_uiBridge = 0;
	CNetMachines* pMachines = m_pManager ? m_pManager->GetNetMachines() : nullptr;
	if (!pMachines)
		return;
	// All machine slots are walked, not only player slots; SyncSSVBridge drops null, console and
	// non-GTA III machines.
	for (size_t i = 0; i < CNetMachines::MAX_MACHINES; i++)
		SyncSSVBridge(pMachines->GetMachine(i));
}
