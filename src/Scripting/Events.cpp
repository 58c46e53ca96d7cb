/*
 * Keeps a registry of named event types that scripts create, look up case-insensitively, attach
 * handlers to and trigger. Each type owns its handlers, which may be tied to a resource and, when
 * bound, to a source object that is held weakly. A trigger hands one pooled event object to every
 * matching handler. Removals made while a type is walking its handlers only mark the handler, and
 * the outermost walk deletes them afterwards. Queued (latent) triggers wait in the registry until
 * Process runs them. RegisterFunctions creates the Event and CancellableEvent script classes and
 * exposes the script API.
 */
#include <cstring>
#include "Scripting/CallerWarnings.h"
#include "Scripting/Events.h"
#include "Scripting/HandlerArguments.h"
#include "Engine/TavrinHash.h"
#include "Engine/TavrinString.h"

namespace Tavrin3D
{
	namespace EventHandlers
	{
		// Events

		CEvent::CEvent(CEventType* pType) : m_pType(pType)
		{
			// The class is set only when the type belongs to a registry; AcquireEvent sets it
			// again on each reuse.
			if (pType && pType->GetHandlers())
				SetReflectedClass(pType->GetHandlers()->GetEventClass());
		}

		// The base constructor first sets the plain Event class, then this one replaces it with
		// the cancellable class.
		CCancellableEvent::CCancellableEvent(CEventType* pType) : CEvent(pType), m_bPrevented(false)
		{
			if (pType && pType->GetHandlers())
				SetReflectedClass(pType->GetHandlers()->GetCancellableEventClass());
		}

		// Handlers

		CEventHandler::CEventHandler()
			: m_pHandlers(nullptr), m_pResource(nullptr), m_bBound(false), m_bRemoved(false)
		{
		}

		// A handler with no function does nothing; the name parameter is not read here.
		void CScriptEventHandler::Execute(CEvent* pEvent, const TChar* szName, const CArgumentArray& arguments)
		{
			if (!m_pFunction)
				return;
			CEventHandlers* pHandlers = GetHandlers();
			if (!pHandlers)
			{
				// Not in a registry: lists of its own for this one call.
				CCallArguments list(arguments.GetCount() + 1);
				// Room for one result value.
				CCallResults results(1);
				Call(pEvent, arguments, list, results);
				return;
			}
			// Lists per nesting level, kept from call to call so a trigger does not allocate them.
			CEventHandlers::tCallLists* pLists = pHandlers->EnterCall();
			// A handler whose function triggers another event gets the next depth's lists, so the
			// outer call's lists are not emptied under it.
			Call(pEvent, arguments, pLists->m_Arguments, pLists->m_Results);
			pHandlers->LeaveCall();
		}

		// The list holds the event first and then the trigger's values, so a trigger with 2 values
		// calls the function with 3 arguments, the event at index 0.
		void CScriptEventHandler::Call(CEvent* pEvent, const CArgumentArray& arguments, CCallArguments& list,
			CCallResults& results)
		{
			// Reused lists may still hold a previous call's values.
			list.Empty();
			results.Empty();
			// Without an event a nil placeholder keeps the trigger's values at index 1 onward.
			list.AddAndOwn(pEvent ? pEvent->CreateArgument() : CArgument::Create(ARGUMENT_NIL));
			// The trigger's values are shared, not copied: the list keeps each alive.
			for (size_t i = 0; i < arguments.GetCount(); i++)
			{
				CArgument* pArgument = arguments.Get(i);
				pArgument->AddRef();
				list.AddAndOwn(pArgument);
			}
			// The function stays alive through the call even if the handler is removed meanwhile.
			Strong<CFunction> pFunction(m_pFunction);
			pFunction->Call(&list, &results);
			// Emptied again so that reused lists do not keep the arguments and results alive until
			// the next call.
			list.Empty();
			results.Empty();
		}

		// Event types

		CEventType::CEventType(CEventHandlers* pHandlers, const TChar* szName, const TChar* szDescription,
			int32 iRequiredArguments, bool bCancellable)
			: m_pHandlers(pHandlers), m_strName(szName ? szName : ""),
			m_strDescription(szDescription ? szDescription : ""), m_iRequiredArguments(iRequiredArguments),
			m_bCancellable(bCancellable), m_iSourceIndex(-1), m_uiWalkDepth(0), m_bHasRemoved(false)
		{
			// Any negative count means "any number" (a script may pass one).
			if (m_iRequiredArguments < 0)
				m_iRequiredArguments = -1;
			// Lookups compare lowercase names, so "OnJump" and "onjump" name the same type.
			m_strLowerName = StringManager::ToLower(m_strName);
			m_uiHash = GetNameKey(m_strLowerName);
		}

		// Deletes every handler, including those only marked removed.
		CEventType::~CEventType()
		{
			for (CEventHandler* pHandler : m_Handlers)
				delete pHandler;
			m_Handlers.clear();
		}

		// Takes ownership of the handler: it is kept on success and deleted when a bound handler
		// is refused. Null returns false. A handler added during a dispatch is not run by that
		// dispatch, because the walk's count is fixed when it starts.
		bool CEventType::AddHandler(CEventHandler* pHandler, CResource* pResource, CBaseObject* pSource)
		{
			if (!pHandler)
				return false;
			if (pSource && !IsBindable())
			{
				delete pHandler;
				return false;
			}
			pHandler->m_pHandlers = m_pHandlers;
			pHandler->m_pResource = pResource;
			pHandler->m_pSource = pSource;
			pHandler->m_bBound = pSource != nullptr;
			pHandler->m_bRemoved = false;
			m_Handlers.push_back(pHandler);
			return true;
		}

		// Inside a walk the handler is only marked, so indices stay valid. Outside one it is
		// erased and deleted at once.
		void CEventType::Drop(size_t index)
		{
			CEventHandler* pHandler = m_Handlers[index];
			if (m_uiWalkDepth > 0)
			{
				pHandler->m_bRemoved = true;
				m_bHasRemoved = true;
				return;
			}
			m_Handlers.erase(m_Handlers.begin() + index);
			delete pHandler;
		}

		void CEventType::Compact()
		{
			// An outer Dispatch calls this again when its walk ends, so nothing is lost by
			// returning early.
			if (m_uiWalkDepth > 0 || !m_bHasRemoved)
				return;
			m_bHasRemoved = false;
			// Taken out first, deleted after: a handler's destructor may touch this type.
			std::vector<CEventHandler*> removed;
			// A stable compaction: kept handlers keep their order.
			size_t kept = 0;
			for (size_t i = 0; i < m_Handlers.size(); i++)
			{
				if (m_Handlers[i]->m_bRemoved)
					removed.push_back(m_Handlers[i]);
				else
					m_Handlers[kept++] = m_Handlers[i];
			}
			m_Handlers.resize(kept);
			for (CEventHandler* pHandler : removed)
				delete pHandler;
		}

		template<class TPredicate>
		size_t CEventType::RemoveIf(TPredicate predicate)
		{
			size_t count = 0;
			// The walk goes backwards so that erasing index i, outside a walk, does not shift
			// entries not yet visited.
			for (size_t i = m_Handlers.size(); i-- > 0;)
			{
				CEventHandler* pHandler = m_Handlers[i];
				// Handlers that are already marked are skipped so they are not counted twice.
				if (pHandler->m_bRemoved || !predicate(pHandler))
					continue;
				// A handler whose object died is dropped without being counted.
				if (!pHandler->IsSourceDead())
					count++;
				Drop(i);
			}
			return count;
		}

		// Compares pointers only. Returns false when the handler is not found or is already
		// marked.
		bool CEventType::RemoveHandler(CEventHandler* pHandler)
		{
			for (size_t i = 0; i < m_Handlers.size(); i++)
			{
				if (m_Handlers[i] == pHandler && !pHandler->m_bRemoved)
				{
					Drop(i);
					return true;
				}
			}
			return false;
		}

		size_t CEventType::RemoveHandlers(CResource* pResource)
		{
			// A null resource matches every handler.
			return RemoveIf([pResource](CEventHandler* p) { return !pResource || p->m_pResource == pResource; });
		}

		size_t CEventType::RemoveHandlersOwnedBy(CResource* pResource)
		{
			// Unlike RemoveHandlers, a null resource matches only handlers that have no resource.
			return RemoveIf([pResource](CEventHandler* p) { return p->m_pResource == pResource; });
		}

		size_t CEventType::RemoveHandlersWithSource(CBaseObject* pSource, CResource* pResource)
		{
			// A null source matches nothing.
			if (!pSource)
				return 0;
			return RemoveIf([pSource, pResource](CEventHandler* p)
			{
				return p->m_bBound && p->m_pSource.Get() == pSource && (!pResource || p->m_pResource == pResource);
			});
		}

		size_t CEventType::RemoveHandlersWithSourceOwnedBy(CBaseObject* pSource, CResource* pResource)
		{
			if (!pSource)
				return 0;
			return RemoveIf([pSource, pResource](CEventHandler* p)
			{
				return p->m_bBound && p->m_pSource.Get() == pSource && p->m_pResource == pResource;
			});
		}

		void CEventType::RemoveHandlers()
		{
			RemoveIf([](CEventHandler*) { return true; });
		}

		// Handlers whose source has died are left out even before they are dropped.
		size_t CEventType::GetHandlerCount() const
		{
			size_t count = 0;
			for (CEventHandler* pHandler : m_Handlers)
				if (!pHandler->m_bRemoved && !pHandler->IsSourceDead())
					count++;
			return count;
		}

		// Returns the event with an added reference that the caller gives back through
		// ReleaseEvent. The spare's own reference is the one counted, so a count of 1 means only
		// this type holds it. If a script kept the old spare, a new spare replaces it.
		CEvent* CEventType::AcquireEvent(bool bCancellable)
		{
			// The spare is reused only when nothing but this type holds or watches it.
			auto IsFree = [](CEvent* pEvent)
			{
				return pEvent && pEvent->GetRefCount() == 1 && pEvent->GetWeakReferenceCount() == 0 &&
					!pEvent->GetUserData() && !pEvent->GetScriptReference() && !pEvent->GetJSScriptReference() &&
					!pEvent->GetSqScriptReference();
			};
			CEvent* pEvent;
			if (bCancellable)
			{
				if (!IsFree(m_pSpareCancellableEvent))
					m_pSpareCancellableEvent = Strong<CCancellableEvent>::Adopt(new CCancellableEvent(this));
				// A reused event is reset so that a previous trigger's preventDefault does not
				// carry over.
				m_pSpareCancellableEvent->m_bPrevented = false;
				pEvent = m_pSpareCancellableEvent;
			}
			else
			{
				if (!IsFree(m_pSpareEvent))
					m_pSpareEvent = Strong<CEvent>::Adopt(new CEvent(this));
				pEvent = m_pSpareEvent;
			}
			// The classes may have been registered after the spare was made.
			if (m_pHandlers)
				pEvent->SetReflectedClass(bCancellable ? m_pHandlers->GetCancellableEventClass() : m_pHandlers->GetEventClass());
			pEvent->AddRef();
			return pEvent;
		}

		void CEventType::ReleaseEvent(CEvent* pEvent)
		{
			pEvent->Release();
		}

		// Always dispatches a cancellable event, and warns the caller when the type was not
		// registered as cancellable. Returns whether any handler ran. bPrevented is read after the
		// dispatch and before the event is released.
		bool CEventType::Trigger(const CArgumentArray& arguments, bool& bPrevented, const CNativeState* pCaller)
		{
			bPrevented = false;
			if (!m_bCancellable)
				WarnCaller(pCaller, "Trigger: Event '%s' used with 'preventDefault' but not registered that way",
					m_strName.c_str());
			// The cast holds because AcquireEvent(true) returns the cancellable spare.
			CCancellableEvent* pEvent = static_cast<CCancellableEvent*>(AcquireEvent(true));
			bool bRan = Dispatch(pEvent, arguments, false, nullptr, pCaller);
			bPrevented = pEvent->IsDefaultPrevented();
			ReleaseEvent(pEvent);
			return bRan;
		}

		bool CEventType::Trigger(const CArgumentArray& arguments)
		{
			CEvent* pEvent = AcquireEvent(false);
			bool bRan = TriggerWithEvent(pEvent, arguments);
			ReleaseEvent(pEvent);
			return bRan;
		}

		bool CEventType::TriggerWithEvent(CEvent* pEvent, const CArgumentArray& arguments)
		{
			return Dispatch(pEvent, arguments, false, nullptr);
		}

		// Runs only the handlers owned by pResource. A null resource matches handlers that have no
		// resource.
		bool CEventType::TriggerForResource(CEvent* pEvent, const CArgumentArray& arguments, CResource* pResource)
		{
			return Dispatch(pEvent, arguments, true, pResource);
		}

		// Unbound handlers run for any source. Bound ones run only when the argument at
		// m_iSourceIndex is their object. Returns true if at least one handler was executed.
		bool CEventType::Dispatch(CEvent* pEvent, const CArgumentArray& arguments, bool bOnlyResource,
			CResource* pResource, const CNativeState* pCaller)
		{
			size_t given = arguments.GetCount();
			// Example: with 2 required and 1 given, the caller is warned but the dispatch still
			// goes ahead. A count of -1 never warns.
			if (m_iRequiredArguments >= 0 && (int64)given < (int64)m_iRequiredArguments)
				WarnCaller(pCaller, "TriggerWithEvent: Event '%s' triggered with %d arguments but requires %d arguments",
					m_strName.c_str(), (int)given, (int)m_iRequiredArguments);

			// A null or undefined source argument leaves this null, so every bound handler is
			// skipped.
			CBaseObject* pSource = nullptr;
			if (m_iSourceIndex >= 0)
			{
				CArgument* pSourceArgument = arguments.Get((size_t)m_iSourceIndex);
				if (pSourceArgument && !pSourceArgument->IsNull() && !pSourceArgument->IsUndefined())
				{
					if (pSourceArgument->IsObject())
						pSource = pSourceArgument->ToObject();
					else
						TASSERT_TEXT("pSourceArgument->IsObject()");
				}
			}

			// Handlers added from here on wait for the next trigger; removed ones
			// are only marked until the walk ends, so indices stay valid.
			size_t count = m_Handlers.size();
			// Counts nested dispatches of this type. Drop and Compact check it.
			m_uiWalkDepth++;
			bool bRan = false;
			for (size_t i = 0; i < count; i++)
			{
				CEventHandler* pHandler = m_Handlers[i];
				if (pHandler->m_bRemoved)
					continue;
				if (pHandler->m_bBound)
				{
					CBaseObject* pBound = pHandler->m_pSource.Get();
					// The weak reference reads null once its object is gone.
					if (!pBound)
					{
						// Its object died: the handler is dropped and never runs again.
						pHandler->m_bRemoved = true;
						m_bHasRemoved = true;
						continue;
					}
					if (pBound != pSource)
						continue;
				}
				if (bOnlyResource && pHandler->m_pResource != pResource)
					continue;
				bRan = true;
				pHandler->Execute(pEvent, nullptr, arguments);
			}
			m_uiWalkDepth--;
			// Only the outermost walk actually compacts.
			Compact();
			return bRan;
		}

		// The registry

		CEventHandlers::CEventHandlers()
			: m_iCallDepth(0), m_pEventClass(nullptr), m_pCancellableEventClass(nullptr)
		{
		}

		// Queued triggers go first. Handlers are removed from every type before any type is
		// deleted.
		CEventHandlers::~CEventHandlers()
		{
			for (CLatentEvent* pLatent : m_LatentEvents)
				delete pLatent;
			m_LatentEvents.clear();
			for (CEventType* pType : m_Types)
				pType->RemoveHandlers();
			for (CEventType* pType : m_Types)
				delete pType;
			m_Types.clear();
			m_Index.clear();
		}

		CEventType* CEventHandlers::FindEventType(const TChar* szName) const
		{
			return szName ? FindEventType(szName, strlen(szName)) : nullptr;
		}

		// The multimap is keyed by the lowercase name's key. Entries that share a key are told
		// apart by comparing full lowercase names.
		CEventType* CEventHandlers::FindEventType(const TChar* pName, size_t length) const
		{
			if (!pName || m_Index.empty())
				return nullptr;
			TString strLower = StringManager::ToLower(pName, length);
			auto range = m_Index.equal_range(GetNameKey(strLower));
			for (auto it = range.first; it != range.second; ++it)
				if (it->second->GetLowerName() == strLower)
					return it->second;
			return nullptr;
		}

		CEventType* CEventHandlers::CreateEventType(const TChar* szName, const TChar* szDescription,
			int32 iRequiredArguments, bool bCancellable)
		{
			// Refuses a null or empty name, and any name that already exists in any letter case.
			if (!szName || !*szName || FindEventType(szName))
				return nullptr;
			CEventType* pType = new CEventType(this, szName, szDescription, iRequiredArguments, bCancellable);
			m_Types.push_back(pType);
			m_Index.emplace(pType->GetHash(), pType);
			return pType;
		}

		size_t CEventHandlers::RemoveHandlers(CResource* pResource)
		{
			size_t count = 0;
			// By index: a handler's destructor could create a type.
			for (size_t i = 0; i < m_Types.size(); i++)
				count += m_Types[i]->RemoveHandlers(pResource);
			return count;
		}

		size_t CEventHandlers::RemoveHandlersWithSource(CBaseObject* pSource, CResource* pResource)
		{
			size_t count = 0;
			for (size_t i = 0; i < m_Types.size(); i++)
				count += m_Types[i]->RemoveHandlersWithSource(pSource, pResource);
			return count;
		}

		// The entry takes its own reference to each value, so the values live until the entry is
		// processed. Held entries are kept but not triggered.
		CLatentEvent* CEventHandlers::QueueLatentEvent(CEventType* pType, const CArgumentArray& arguments,
			CResource* pResource, bool bHold)
		{
			CLatentEvent* pLatent = new CLatentEvent(pType, pResource, bHold);
			for (size_t i = 0; i < arguments.GetCount(); i++)
			{
				CArgument* pArgument = arguments.Get(i);
				pArgument->AddRef();
				pLatent->m_Arguments.AddAndOwn(pArgument);
			}
			m_LatentEvents.push_back(pLatent);
			return pLatent;
		}

		// Runs each entry that is not held exactly once and then deletes it. Example: for the
		// queue [A held, B, C], if B queues D, the queue is [A, D] afterwards.
		void CEventHandlers::Process()
		{
			if (m_LatentEvents.empty())
				return;
			// What handlers queue from here on waits for the next frame.
			std::vector<CLatentEvent*> queue;
			queue.swap(m_LatentEvents);
			std::vector<CLatentEvent*> held;
			for (CLatentEvent* pLatent : queue)
			{
				if (pLatent->m_bHold)
				{
					held.push_back(pLatent);
					continue;
				}
				CEventType* pType = pLatent->m_pType;
				if (pType)
				{
					// Without a resource the pooled event reaches all handlers. With one, a fresh
					// event reaches only that resource's handlers.
					if (!pLatent->m_pResource)
						pType->Trigger(pLatent->m_Arguments);
					else
					{
						CEvent* pEvent = new CEvent(pType);
						pType->TriggerForResource(pEvent, pLatent->m_Arguments, pLatent->m_pResource);
						// Drops the reference taken at creation.
						pEvent->Release();
					}
				}
				delete pLatent;
			}
			// Held entries keep their place ahead of the ones queued meanwhile.
			if (!held.empty())
			{
				held.insert(held.end(), m_LatentEvents.begin(), m_LatentEvents.end());
				m_LatentEvents.swap(held);
			}
		}

		// Grows the lists by one set for each new depth: the first call creates set 0, a nested
		// call creates set 1, and later calls reuse them. Each set lives in its own allocation, so
		// the pointer returned stays valid even if the vector grows.
		CEventHandlers::tCallLists* CEventHandlers::EnterCall()
		{
			if (m_iCallDepth >= m_CallLists.size())
				m_CallLists.emplace_back(new tCallLists());
			return m_CallLists[m_iCallDepth++].get();
		}

		// Script API

		namespace
		{
			// An optional argument that is absent, null or undefined.
			bool IsAbsent(CNativeState* pState, size_t n)
			{
				CArgument* pArgument = pState->GetArgument(n);
				return !pArgument || pArgument->IsNull() || pArgument->IsUndefined();
			}

			// The optional second argument is the required count; when it is absent any count is
			// accepted. An existing name returns true and changes nothing. New types are always
			// cancellable.
			bool AddEvent(CNativeState* pState, int argc, void* pUser)
			{
				tHandlerArguments<CEventHandlers> call(pUser);
				if (!call.ReadName(pState))
					return false;
				int32 iRequired = -1;
				if (!IsAbsent(pState, 1) && !pState->CheckNumber(1, iRequired))
					return false;
				if (call.m_pTable->FindEventType(call.m_szName))
				{
					pState->ReturnBoolean(true);
					return true;
				}
				pState->ReturnBoolean(call.m_pTable->CreateEventType(call.m_szName, "", iRequired, true) != nullptr);
				return true;
			}

			// An unknown event warns and returns false to the script instead of raising an error.
			// The handler belongs to the caller's resource.
			bool AddEventHandler(CNativeState* pState, int argc, void* pUser)
			{
				tHandlerArguments<CEventHandlers> call(pUser);
				if (!call.ReadNameAndFunction(pState))
					return false;
				CEventType* pType = call.m_pTable->FindEventType(call.m_szName);
				if (!pType)
				{
					WarnCaller(pState, "AddEventHandler: Event '%s' doesn't exist", call.m_szName);
					pState->ReturnBoolean(false);
					return true;
				}
				pState->ReturnBoolean(pType->AddHandler(new CScriptEventHandler(call.m_pFunction), pState->GetResource()));
				return true;
			}

			// Removes every handler the caller owns for that event, not one function. Handlers
			// whose source has died are removed but not counted.
			bool RemoveEventHandler(CNativeState* pState, int argc, void* pUser)
			{
				tHandlerArguments<CEventHandlers> call(pUser);
				if (!call.ReadName(pState))
					return false;
				CEventType* pType = call.m_pTable->FindEventType(call.m_szName);
				// Only the caller's own handlers, even for a caller without a resource.
				pState->ReturnBoolean(pType && pType->RemoveHandlersOwnedBy(pState->GetResource()) > 0);
				return true;
			}

			// Raises an error for a missing or unbindable event. Argument 1 is the object and
			// argument 2 the function.
			bool BindEventHandler(CNativeState* pState, int argc, void* pUser)
			{
				tHandlerArguments<CEventHandlers> call(pUser);
				if (!call.ReadName(pState))
					return false;
				CEventType* pType = call.m_pTable->FindEventType(call.m_szName);
				if (!pType)
					return pState->Error("Event '%s' doesn't exist", call.m_szName);
				if (!pType->IsBindable())
					return pState->Error("Event '%s' is not bindable", call.m_szName);
				CBaseObject* pSource = pState->CheckReferenceable(1);
				if (!pSource || !call.ReadFunction(pState, 2))
					return false;
				pState->ReturnBoolean(pType->AddHandler(new CScriptEventHandler(call.m_pFunction), pState->GetResource(), pSource));
				return true;
			}

			// Returns false when the event is unknown or nothing was removed.
			bool UnbindEventHandler(CNativeState* pState, int argc, void* pUser)
			{
				tHandlerArguments<CEventHandlers> call(pUser);
				if (!call.ReadName(pState))
					return false;
				CBaseObject* pSource = pState->CheckReferenceable(1);
				if (!pSource)
					return false;
				CEventType* pType = call.m_pTable->FindEventType(call.m_szName);
				pState->ReturnBoolean(pType && pType->RemoveHandlersWithSourceOwnedBy(pSource, pState->GetResource()) > 0);
				return true;
			}

			// Argument 0 is the name and argument 1 an optional object. Only arguments 2 onward
			// reach the handlers: triggerEvent("x", obj, 5, "a") passes [5, "a"]. The script
			// receives whether a handler prevented the default.
			bool TriggerEvent(CNativeState* pState, int argc, void* pUser)
			{
				tHandlerArguments<CEventHandlers> call(pUser);
				if (!call.ReadName(pState))
					return false;
				if (!IsAbsent(pState, 1) && !pState->CheckReferenceable(1))
					return false;
				CEventType* pType = call.m_pTable->FindEventType(call.m_szName);
				if (!pType)
					return pState->Error("Event '%s' doesn't exist", call.m_szName);
				if (!pState->CheckNestedCall())
					return false;
				size_t count = pState->GetArgumentCount();
				// With 1 or 2 arguments the array is empty.
				CArgumentArray arguments(count > 2 ? count - 2 : 0);
				for (size_t i = 2; i < count; i++)
				{
					CArgument* pArgument = pState->GetArgument(i);
					pArgument->AddRef();
					arguments.AddAndOwn(pArgument);
				}
				bool bPrevented = false;
				pType->Trigger(arguments, bPrevented, pState);
				pState->ReturnBoolean(bPrevented);
				return true;
			}

			// 'this' must be a CancellableEvent. Marking it is what Trigger reports through
			// bPrevented.
			bool PreventDefault(CNativeState* pState, int argc, void* pUser)
			{
				CEventHandlers* pHandlers = static_cast<CEventHandlers*>(pUser);
				CBaseObject* pThis = nullptr;
				if (!pState->GetThis(pHandlers->GetCancellableEventClass(), &pThis))
					return false;
				CCancellableEvent* pEvent = dynamic_cast<CCancellableEvent*>(pThis);
				if (!pEvent)
					return pState->Error("'this' is not a CancellableEvent");
				pEvent->PreventDefault();
				return true;
			}

			bool IsDefaultPrevented(CNativeState* pState, int argc, void* pUser)
			{
				CEventHandlers* pHandlers = static_cast<CEventHandlers*>(pUser);
				CBaseObject* pThis = nullptr;
				if (!pState->GetThis(pHandlers->GetCancellableEventClass(), &pThis))
					return false;
				CCancellableEvent* pEvent = dynamic_cast<CCancellableEvent*>(pThis);
				if (!pEvent)
					return pState->Error("'this' is not a CancellableEvent");
				pState->ReturnBoolean(pEvent->IsDefaultPrevented());
				return true;
			}
		}

		// The class pointers stay null until this runs. AcquireEvent sets the class on every
		// acquire, so spares made earlier still get it. CancellableEvent derives from Event.
		void CEventHandlers::RegisterFunctions(CScripting* pScripting)
		{
			ReflectedNamespace* pGlobal = &pScripting->m_Global;
			m_pEventClass = pGlobal->NewClass("Event", nullptr);
			m_pCancellableEventClass = pGlobal->NewClass("CancellableEvent", m_pEventClass);
			m_pCancellableEventClass->RegisterFunction("preventDefault", "t", PreventDefault, this);
			m_pCancellableEventClass->RegisterFunction("isDefaultPrevented", "t", IsDefaultPrevented, this);

			pGlobal->RegisterFunction("addEvent", "s|i", AddEvent, this);
			pGlobal->RegisterFunction("addEventHandler", "sf", AddEventHandler, this);
			pGlobal->RegisterFunction("removeEventHandler", "s", RemoveEventHandler, this);
			pGlobal->RegisterFunction("bindEventHandler", "sxf", BindEventHandler, this);
			pGlobal->RegisterFunction("unbindEventHandler", "sx", UnbindEventHandler, this);
			pGlobal->RegisterFunction("triggerEvent", "s|x*", TriggerEvent, this);
		}
	}
}
