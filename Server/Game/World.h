#pragma once
// The world state every client of the game shares: the game clock, the
// weather, a millisecond timer and the GTA III bridge switch, with the
// packets that bring them to clients.
#include "Engine/TavrinObject.h"
#include "GameClock.h"
#include "Multiplayer/PacketsToClient.h"

class CGTAServerManager;
namespace Tavrin3D { class CNetMachine; class Packet; }

class CWorld : public Tavrin3D::CBaseObject
{
public:
	// Real seconds between two full resynchronisations of clock, weather and timer.
	static constexpr double RESYNC_INTERVAL = 10.0;

	// Day 0, 00:00, minute duration 1.0, weather 0, timer 0, bridge enabled;
	// the performance counter is read now.
	explicit CWorld(CGTAServerManager* pManager);

	// The gta namespace's World class (null before the classes exist).
	Tavrin3D::ReflectedClass* GetReflectedClass() override;

	// The world packets to one client, reliable on channel 0 at low priority;
	// never to the console. The clock goes only with time sync on, the weather
	// only with weather sync on, the bridge only to GTA III clients.
	void SyncClock(Tavrin3D::CNetMachine* pClient);
	void SyncWeather(Tavrin3D::CNetMachine* pClient, bool bForced);
	void SyncTimer(Tavrin3D::CNetMachine* pClient);
	void SyncMinuteDuration(Tavrin3D::CNetMachine* pClient);
	void SyncSSVBridge(Tavrin3D::CNetMachine* pClient);

	// What a newly joined client is told, in this order: minute duration,
	// clock, weather (forced flag set), timer, bridge.
	void SendWorldState(Tavrin3D::CNetMachine* pClient);

	// One frame of dDeltaTime seconds: timer, clock, the resync every ten
	// seconds and the sends that are due. The second form takes the
	// performance counter in milliseconds instead of reading it.
	void Process(double dDeltaTime);
	void Process(double dDeltaTime, uint32_t uiNowMilliseconds);

	// The clock as scripts set it; each marks the clock changed (the day does not).
	const CGameClock& GetClock() const { return m_Clock; }
	void SetHour(int64_t iHour);
	void SetMinute(int64_t iMinute);
	bool SetSecond(double dSecond);
	void SetDay(uint32_t uiDay) { m_Clock.SetDay(uiDay); }

	// Stores the duration and sends it to every client of the game; false
	// (nothing stored or sent) for a duration the clock cannot run at.
	bool SetMinuteDuration(double dDuration);
	// Stores the duration without telling anyone (the configuration).
	bool StoreMinuteDuration(double dDuration) { return m_Clock.SetMinuteDuration(dDuration); }
	double GetMinuteDuration() const { return m_Clock.GetMinuteDuration(); }

	uint8_t GetWeather() const { return m_ucWeather; }
	bool IsWeatherForced() const { return m_bWeatherForced != 0; }
	// Weather sent at the next frame with the forced flag clear (set for ForceWeather).
	void SetWeather(uint8_t ucWeather);
	void ForceWeather(uint8_t ucWeather);

	// The bridge value: 0 disabled, else the timer when it was enabled (1 for a timer of 0).
	uint64_t GetSSVBridge() const { return m_uiBridge; }
	bool IsSSVBridgeEnabled() const { return m_uiBridge != 0; }
	// Stores the switch and sends it to every GTA III client.
	void SetSSVBridgeEnabled(bool bEnabled);

	uint64_t GetTimer() const { return m_uiTimer; }
	bool IsClockChanged() const { return m_bClockChanged != 0; }
	bool IsWeatherChanged() const { return m_bWeatherChanged != 0; }
	double GetResyncAccumulator() const { return m_dResyncAccumulator; }

	CGTAServerManager* GetManager() const { return m_pManager; }

protected:
	// The client, when it can be sent world packets: present and not the console.
	bool CanSendTo(Tavrin3D::CNetMachine* pClient) const;
	// Reports a client of another game than the server's (the packet still goes).
	void CheckClientGame(Tavrin3D::CNetMachine* pClient) const;
	void Send(Tavrin3D::CNetMachine* pClient, Tavrin3D::Packet* pPacket);
	// Each client slot below the player limit holding a client of the server's game.
	template<class F> void ForEachClientOfGame(F fnSend);

	CGTAServerManager* m_pManager;
	CGameClock m_Clock;
	uint8_t m_ucWeather;
	uint8_t m_bWeatherForced;
	uint8_t m_bWeatherChanged;
	uint8_t m_bClockChanged;
	uint32_t m_uiLastCounterMilliseconds;
	uint64_t m_uiTimer;
	uint64_t m_uiBridge;
	double m_dResyncAccumulator;
};
