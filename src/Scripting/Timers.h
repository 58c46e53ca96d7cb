#pragma once
// Script timers: setTimeout, setInterval and setImmediate. Every live timer
// sits in one slot of a fixed table, which the main loop advances once per
// pass by the frame's time; each timer fires at most once per pass.
//
// A timer may be cleared (itself or any other), its resource stopped, or new
// timers made while the table is being advanced: the walk re-checks every slot
// as it reaches it and keeps the running timer alive through its call.
//
// The table is shared by every resource: one resource holds at most a quarter
// of it, so a resource that leaks timers cannot leave the others without.
#include <cmath>
#include <unordered_map>
#include "Engine/TavrinNative.h"

namespace Tavrin3D
{
	class CResource;
	class CResourceMgr;
	class CScripting;
	class ReflectedClass;

	namespace TimerHandlers
	{
		class CTimerHandlers;

		// One timer (reflected class Timer). The table holds one reference while
		// the timer is live; scripts hold their own, and a timer that is no
		// longer live never fires again.
		class CScriptTimer : public CBaseObject
		{
		public:
			CScriptTimer(CTimerHandlers* pTimers, CResource* pResource, double dInterval, int32 iRepeats, CFunction* pFunction);

			CTimerHandlers* GetTimers() const { return m_pTimers; }
			// Null once the timer is no longer live.
			CResource* GetResource() const { return m_pResource; }
			int32 GetSlot() const { return m_iSlot; }
			double GetInterval() const { return m_dInterval; }
			double GetElapsed() const { return m_dElapsed; }
			// 0: forever.
			int32 GetRemainingRepeats() const { return m_iRepeats; }
			CArgumentArray* GetArguments() const { return m_pArguments; }
			CFunction* GetFunction() const { return m_pFunction; }
			bool IsLive() const { return m_iSlot >= 0; }

		private:
			friend class CTimerHandlers;
			CTimerHandlers* m_pTimers;
			CResource* m_pResource;
			int32 m_iSlot;
			double m_dInterval;
			double m_dElapsed;
			int32 m_iRepeats;
			Strong<CArgumentArray> m_pArguments;
			Strong<CFunction> m_pFunction;
		};

		class CTimerHandlers
		{
		public:
			enum { CAPACITY = 4096, PER_RESOURCE = CAPACITY / 4 };

			explicit CTimerHandlers(CResourceMgr* pManager);
			~CTimerHandlers();
			CTimerHandlers(const CTimerHandlers&) = delete;
			CTimerHandlers& operator=(const CTimerHandlers&) = delete;

			// A live timer in the lowest free slot (the table's reference; the
			// caller gets none), or null when every slot is in use or the
			// resource already holds its share (logged once). The interval
			// is in seconds (negative, NaN: 0); repeats 0 or below mean forever.
			// The arguments are shared with the caller's values.
			CScriptTimer* AddTimer(CResource* pResource, double dInterval, int32 iRepeats, CFunction* pFunction,
				const CArgumentArray* pArguments = nullptr, size_t firstArgument = 0);
			// False when the timer is not live in this table.
			bool RemoveTimer(CScriptTimer* pTimer);
			// The timers of one resource (null: none).
			void RemoveTimers(CResource* pResource);
			void RemoveTimers();
			// Once per main-loop pass with the frame's time in seconds.
			void Update(double dDelta);

			// Seconds of frame time until the earliest timer is due, as far as
			// the last update and the timers added since tell (infinity: none).
			// Never later than the truth: a removed timer may still count.
			double GetTimeToNextDue() const { return m_Count ? m_dNextDue : HUGE_VAL; }

			size_t GetCount() const { return m_Count; }
			size_t GetCountOf(const CResource* pResource) const;
			size_t GetCapacity() const { return CAPACITY; }
			CScriptTimer* GetTimerAt(size_t slot) const { return slot < CAPACITY && m_rgbUsed[slot] ? m_rgpTimers[slot] : nullptr; }
			CResourceMgr* GetManager() const { return m_pManager; }
			ReflectedClass* GetTimerClass() const { return m_pTimerClass; }

			// setTimeout, setInterval, setImmediate, the clear functions and the Timer class.
			void RegisterFunctions(CScripting* pScripting);

		private:
			void FreeSlot(size_t slot);

			// Live timers per resource, and whether its refusal has been logged
			// since it last fell well below its share.
			struct SHeld
			{
				size_t count = 0;
				bool bRefusalLogged = false;
			};
			std::unordered_map<const CResource*, SHeld> m_HeldBy;

			CResourceMgr* m_pManager;
			size_t m_Count;
			double m_dNextDue;
			bool m_bUpdating;
			uint8 m_rgbUsed[CAPACITY];
			CScriptTimer* m_rgpTimers[CAPACITY];
			ReflectedClass* m_pTimerClass;
		};
	}
}
