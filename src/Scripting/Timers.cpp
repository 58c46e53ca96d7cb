#include <algorithm>
#include <cmath>
#include <cstring>
#include "Timers.h"
#include "Engine/TavrinArguments.h"
#include "Engine/TavrinContext.h"
#include "Scripting/Resource.h"

namespace Tavrin3D
{
	namespace TimerHandlers
	{
		CScriptTimer::CScriptTimer(CTimerHandlers* pTimers, CResource* pResource, double dInterval, int32 iRepeats,
			CFunction* pFunction)
			: m_pTimers(pTimers), m_pResource(pResource), m_iSlot(-1), m_dInterval(dInterval), m_dElapsed(0.0),
			m_iRepeats(iRepeats), m_pArguments(Strong<CArgumentArray>::Adopt(new CArgumentArray())), m_pFunction(pFunction)
		{
			if (pTimers)
				SetReflectedClass(pTimers->GetTimerClass());
		}

		CTimerHandlers::CTimerHandlers(CResourceMgr* pManager)
			: m_pManager(pManager), m_Count(0), m_dNextDue(HUGE_VAL), m_bUpdating(false), m_pTimerClass(nullptr)
		{
			memset(m_rgbUsed, 0, sizeof(m_rgbUsed));
			memset(m_rgpTimers, 0, sizeof(m_rgpTimers));
		}

		CTimerHandlers::~CTimerHandlers()
		{
			RemoveTimers();
		}

		CScriptTimer* CTimerHandlers::AddTimer(CResource* pResource, double dInterval, int32 iRepeats, CFunction* pFunction,
			const CArgumentArray* pArguments, size_t firstArgument)
		{
			if (!pFunction)
				return nullptr;
			if (m_Count >= CAPACITY)
				return nullptr;
			SHeld& held = m_HeldBy[pResource];
			if (held.count >= PER_RESOURCE)
			{
				if (!held.bRefusalLogged && pResource)
					Context::Log("Resource '%s' holds %u timers, as many as one resource may hold: no new one until some end",
						pResource->GetName().c_str(), (unsigned)PER_RESOURCE);
				held.bRefusalLogged = true;
				return nullptr;
			}
			size_t slot = 0;
			while (slot < CAPACITY && m_rgbUsed[slot])
				slot++;
			if (slot >= CAPACITY)
				return nullptr;

			// A negative or NaN interval would never be reached (or always be):
			// it counts as "at the next update". Negative repeats mean forever,
			// as 0 does, rather than a count that never reaches 0.
			if (!(dInterval >= 0.0))
				dInterval = 0.0;
			if (iRepeats < 0)
				iRepeats = 0;

			// The table's reference is the one the timer is made with.
			CScriptTimer* pTimer = new CScriptTimer(this, pResource, dInterval, iRepeats, pFunction);
			m_rgbUsed[slot] = 1;
			m_rgpTimers[slot] = pTimer;
			m_Count++;
			held.count++;
			m_dNextDue = std::min(m_dNextDue, dInterval);
			pTimer->m_iSlot = (int32)slot;
			if (pArguments)
			{
				// The values are immutable: sharing them keeps script references
				// (tables, functions) usable in every call.
				for (size_t i = firstArgument; i < pArguments->GetCount(); i++)
				{
					CArgument* pArgument = pArguments->Get(i);
					pArgument->AddRef();
					pTimer->m_pArguments->AddAndOwn(pArgument);
				}
			}
			return pTimer;
		}

		void CTimerHandlers::FreeSlot(size_t slot)
		{
			CScriptTimer* pTimer = m_rgpTimers[slot];
			m_rgbUsed[slot] = 0;
			m_rgpTimers[slot] = nullptr;
			m_Count--;
			auto held = m_HeldBy.find(pTimer->m_pResource);
			if (held != m_HeldBy.end())
			{
				if (--held->second.count == 0)
					m_HeldBy.erase(held);
				else if (held->second.count < PER_RESOURCE * 3 / 4)
					held->second.bRefusalLogged = false;
			}
			pTimer->m_iSlot = -1;
			pTimer->m_pResource = nullptr;
			// A timer kept by a script no longer fires: what it would have called
			// goes now, so the function's environment is not kept alive by it.
			// A call in progress holds its own references.
			pTimer->m_pFunction = nullptr;
			pTimer->m_pArguments = nullptr;
			pTimer->Release();
		}

		size_t CTimerHandlers::GetCountOf(const CResource* pResource) const
		{
			auto held = m_HeldBy.find(pResource);
			return held == m_HeldBy.end() ? 0 : held->second.count;
		}

		bool CTimerHandlers::RemoveTimer(CScriptTimer* pTimer)
		{
			if (!pTimer || pTimer->m_pTimers != this)
				return false;
			int32 iSlot = pTimer->m_iSlot;
			if (iSlot < 0 || iSlot >= (int32)CAPACITY)
				return false;
			if (!m_rgbUsed[iSlot] || m_rgpTimers[iSlot] != pTimer)
				return false;
			FreeSlot((size_t)iSlot);
			return true;
		}

		void CTimerHandlers::RemoveTimers(CResource* pResource)
		{
			if (!pResource)
				return;
			for (size_t slot = 0; slot < CAPACITY && m_Count > 0; slot++)
				if (m_rgbUsed[slot] && m_rgpTimers[slot]->m_pResource == pResource)
					FreeSlot(slot);
		}

		void CTimerHandlers::RemoveTimers()
		{
			for (size_t slot = 0; slot < CAPACITY && m_Count > 0; slot++)
				if (m_rgbUsed[slot])
					FreeSlot(slot);
		}

		void CTimerHandlers::Update(double dDelta)
		{
			// A callback that somehow advances the table again would fire timers
			// twice in one pass: only the outer walk counts.
			if (m_Count == 0 || m_bUpdating)
				return;
			if (!std::isfinite(dDelta) || dDelta < 0.0)
				dDelta = 0.0;
			m_bUpdating = true;
			// Timers made by the callbacks lower it as they come.
			m_dNextDue = HUGE_VAL;
			for (size_t slot = 0; slot < CAPACITY && m_Count > 0; slot++)
			{
				// Looked up afresh: an earlier callback may have cleared or
				// replaced this slot.
				if (!m_rgbUsed[slot])
					continue;
				CScriptTimer* pTimer = m_rgpTimers[slot];
				pTimer->m_dElapsed += dDelta;
				if (pTimer->m_dElapsed < pTimer->m_dInterval)
				{
					m_dNextDue = std::min(m_dNextDue, pTimer->m_dInterval - pTimer->m_dElapsed);
					continue;
				}

				// The callback may clear this timer or stop its resource: the timer,
				// its function and its arguments stay alive until the call returned.
				// Holding the timer also keeps a new one from being made at its
				// address, which the slot check below would take for this one.
				Strong<CScriptTimer> pKeep(pTimer);
				Strong<CFunction> pFunction = pTimer->m_pFunction;
				Strong<CArgumentArray> pArguments = pTimer->m_pArguments;
				if (pFunction)
				{
					CReturnValue results;
					pFunction->Call(pArguments, &results);
				}

				// Cleared during the call (the slot may even hold a new timer now).
				if (!m_rgbUsed[slot] || m_rgpTimers[slot] != pTimer)
					continue;
				pTimer->m_dElapsed = 0.0;
				if (pTimer->m_iRepeats > 0 && --pTimer->m_iRepeats == 0)
					FreeSlot(slot);
				else
					m_dNextDue = std::min(m_dNextDue, pTimer->m_dInterval);
			}
			m_bUpdating = false;
		}

		namespace
		{
			// Script milliseconds as seconds: the number is taken as an unsigned
			// 32-bit count, with a negative delay meaning "as soon as possible"
			// and a larger one the longest delay (not wrapped to a short one).
			bool ReadMilliseconds(CNativeState* pState, size_t n, double& dSeconds)
			{
				int64 iMilliseconds = 0;
				if (!pState->CheckNumber(n, iMilliseconds))
					return false;
				if (iMilliseconds < 0)
					iMilliseconds = 0;
				if (iMilliseconds > (int64)0xFFFFFFFFu)
					iMilliseconds = (int64)0xFFFFFFFFu;
				dSeconds = (double)(uint32)iMilliseconds / 1000.0;
				return true;
			}

			// The body of the three set functions.
			bool CreateTimer(CNativeState* pState, CTimerHandlers* pTimers, double dInterval, int32 iRepeats, size_t firstArgument)
			{
				CFunction* pFunction = pState->CheckFunction(0);
				if (!pFunction)
					return false;
				CScriptTimer* pTimer = pTimers->AddTimer(pState->GetResource(), dInterval, iRepeats, pFunction,
					pState->GetArguments(), firstArgument);
				if (pTimer)
					pState->ReturnObject(pTimer);
				else
					pState->ReturnNull();
				return true;
			}

			bool SetTimeout(CNativeState* pState, int argc, void* pUser)
			{
				double dInterval = 0.0;
				if (!pState->CheckFunction(0) || !ReadMilliseconds(pState, 1, dInterval))
					return false;
				return CreateTimer(pState, static_cast<CTimerHandlers*>(pUser), dInterval, 1, 2);
			}

			bool SetInterval(CNativeState* pState, int argc, void* pUser)
			{
				double dInterval = 0.0;
				if (!pState->CheckFunction(0) || !ReadMilliseconds(pState, 1, dInterval))
					return false;
				return CreateTimer(pState, static_cast<CTimerHandlers*>(pUser), dInterval, 0, 2);
			}

			bool SetImmediate(CNativeState* pState, int argc, void* pUser)
			{
				return CreateTimer(pState, static_cast<CTimerHandlers*>(pUser), 0.0, 1, 1);
			}

			bool ClearTimer(CNativeState* pState, int argc, void* pUser)
			{
				CTimerHandlers* pTimers = static_cast<CTimerHandlers*>(pUser);
				CBaseObject* pObject = nullptr;
				if (!pState->CheckClass(pTimers->GetTimerClass(), 0, false, &pObject))
					return false;
				CScriptTimer* pTimer = dynamic_cast<CScriptTimer*>(pObject);
				pState->ReturnBoolean(pTimer && pTimers->RemoveTimer(pTimer));
				return true;
			}
		}

		void CTimerHandlers::RegisterFunctions(CScripting* pScripting)
		{
			ReflectedNamespace* pGlobal = &pScripting->m_Global;
			m_pTimerClass = pGlobal->NewClass("Timer", nullptr);
			pGlobal->RegisterFunction("setTimeout", "ci*", SetTimeout, this);
			pGlobal->RegisterFunction("setInterval", "ci*", SetInterval, this);
			pGlobal->RegisterFunction("setImmediate", "c*", SetImmediate, this);
			pGlobal->RegisterFunction("clearTimeout", "x", ClearTimer, this);
			pGlobal->RegisterFunction("clearInterval", "x", ClearTimer, this);
			pGlobal->RegisterFunction("clearImmediate", "x", ClearTimer, this);
		}
	}
}
