#pragma once
// Named events: event types, their handlers, dispatch with cancellation and
// source binding, the latent-event queue and the event script API.
//
// Handlers may add or remove handlers (their own included) while a trigger
// walks them: removal only marks a handler during a walk, and the marked ones
// are deleted when the outermost walk of that type ends; a handler added
// during a walk runs from the next trigger on.
#include <memory>
#include <unordered_map>
#include <vector>
#include "Engine/TavrinNative.h"

namespace Tavrin3D
{
	class CResource;
	class CScripting;
	class ReflectedClass;

	namespace EventHandlers
	{
		class CEventHandlers;
		class CEventType;

		// The object a handler receives for one trigger; scripts may keep it.
		class CEvent : public CBaseObject
		{
		public:
			explicit CEvent(CEventType* pType);

			CEventType* GetEventType() const { return m_pType; }
			virtual bool IsCancellable() const { return false; }

		protected:
			friend class CEventType;
			CEventType* m_pType;
		};

		class CCancellableEvent : public CEvent
		{
		public:
			explicit CCancellableEvent(CEventType* pType);

			bool IsCancellable() const override { return true; }
			void PreventDefault() { m_bPrevented = true; }
			bool IsDefaultPrevented() const { return m_bPrevented; }

		private:
			friend class CEventType;
			bool m_bPrevented;
		};

		class CEventHandler
		{
		public:
			CEventHandler();
			virtual ~CEventHandler() {}
			CEventHandler(const CEventHandler&) = delete;
			CEventHandler& operator=(const CEventHandler&) = delete;

			// `szName` is null for event dispatch.
			virtual void Execute(CEvent* pEvent, const TChar* szName, const CArgumentArray& arguments) = 0;

			CEventHandlers* GetHandlers() const { return m_pHandlers; }
			CResource* GetResource() const { return m_pResource; }
			// Bound handlers run only for triggers whose source is their object.
			bool IsBound() const { return m_bBound; }
			// The bound object, or null (unbound, or the object died).
			CBaseObject* GetSource() const { return m_pSource.Get(); }
			// A bound handler whose object died: it never runs again.
			bool IsSourceDead() const { return m_bBound && !m_pSource; }
			// Removed while a trigger walked its type; deleted when the walk ends.
			bool IsRemoved() const { return m_bRemoved; }

		private:
			friend class CEventType;
			CEventHandlers* m_pHandlers;
			CResource* m_pResource;
			Weak<CBaseObject> m_pSource;
			bool m_bBound;
			bool m_bRemoved;
		};

		// Calls a script function with the event object followed by the trigger's arguments.
		class CScriptEventHandler : public CEventHandler
		{
		public:
			explicit CScriptEventHandler(CFunction* pFunction) : m_pFunction(pFunction) {}
			void Execute(CEvent* pEvent, const TChar* szName, const CArgumentArray& arguments) override;
			CFunction* GetFunction() const { return m_pFunction; }

		private:
			void Call(CEvent* pEvent, const CArgumentArray& arguments, CCallArguments& list, CCallResults& results);

			Strong<CFunction> m_pFunction;
		};

		class CEventType
		{
		public:
			CEventType(CEventHandlers* pHandlers, const TChar* szName, const TChar* szDescription,
				int32 iRequiredArguments, bool bCancellable);
			~CEventType();
			CEventType(const CEventType&) = delete;
			CEventType& operator=(const CEventType&) = delete;

			// Takes ownership and appends. A source binds the handler to that
			// object; types without a source index refuse bound handlers (the
			// handler is then destroyed and false returned).
			bool AddHandler(CEventHandler* pHandler, CResource* pResource, CBaseObject* pSource = nullptr);
			// Removes one handler; false when it is not one of this type's.
			bool RemoveHandler(CEventHandler* pHandler);
			// The handlers owned by the resource (every handler when it is null); the count.
			size_t RemoveHandlers(CResource* pResource);
			// The handlers bound to the source, only those of the resource when one
			// is given; nothing for a null source. The count.
			size_t RemoveHandlersWithSource(CBaseObject* pSource, CResource* pResource);
			// The handlers owned by exactly this resource (null: the engine's own).
			size_t RemoveHandlersOwnedBy(CResource* pResource);
			size_t RemoveHandlersWithSourceOwnedBy(CBaseObject* pSource, CResource* pResource);
			void RemoveHandlers();

			// Cancellable trigger: whether a handler ran; `bPrevented` tells
			// whether one prevented the default. A script's trigger gives its
			// call, which the warnings about the trigger name.
			bool Trigger(const CArgumentArray& arguments, bool& bPrevented, const CNativeState* pCaller = nullptr);
			// Plain trigger: whether a handler ran.
			bool Trigger(const CArgumentArray& arguments);
			bool TriggerWithEvent(CEvent* pEvent, const CArgumentArray& arguments);
			// The same, running only the handlers owned by the resource (latent events).
			bool TriggerForResource(CEvent* pEvent, const CArgumentArray& arguments, CResource* pResource);

			CEventHandlers* GetHandlers() const { return m_pHandlers; }
			uint32 GetHash() const { return m_uiHash; }
			const TString& GetName() const { return m_strName; }
			const TString& GetLowerName() const { return m_strLowerName; }
			const TString& GetDescription() const { return m_strDescription; }
			void SetDescription(const TChar* szDescription) { m_strDescription = szDescription ? szDescription : ""; }
			int32 GetRequiredArgumentCount() const { return m_iRequiredArguments; }
			bool IsCancellable() const { return m_bCancellable; }
			void SetCancellable(bool b) { m_bCancellable = b; }
			int32 GetSourceIndex() const { return m_iSourceIndex; }
			void SetSourceIndex(int32 iIndex) { m_iSourceIndex = iIndex < 0 ? -1 : iIndex; }
			bool IsBindable() const { return m_iSourceIndex >= 0; }

			// Live handlers (not removed, source not dead), in the order added.
			size_t GetHandlerCount() const;
			CEventHandler* GetHandler(size_t index) const { return index < m_Handlers.size() ? m_Handlers[index] : nullptr; }

		private:
			bool Dispatch(CEvent* pEvent, const CArgumentArray& arguments, bool bOnlyResource, CResource* pResource,
				const CNativeState* pCaller = nullptr);
			// Deletes now, or marks when a walk is under way.
			void Drop(size_t index);
			// Deletes the marked handlers once no walk is under way.
			void Compact();
			template<class TPredicate> size_t RemoveIf(TPredicate predicate);
			// An event object for a trigger: the type's spare when nobody kept it.
			CEvent* AcquireEvent(bool bCancellable);
			void ReleaseEvent(CEvent* pEvent);

			CEventHandlers* m_pHandlers;
			std::vector<CEventHandler*> m_Handlers;
			uint32 m_uiHash;
			TString m_strName;
			TString m_strLowerName;
			TString m_strDescription;
			int32 m_iRequiredArguments;
			bool m_bCancellable;
			int32 m_iSourceIndex;
			uint32 m_uiWalkDepth;
			bool m_bHasRemoved;
			Strong<CEvent> m_pSpareEvent;
			Strong<CCancellableEvent> m_pSpareCancellableEvent;
		};

		class CLatentEvent
		{
		public:
			CLatentEvent(CEventType* pType, CResource* pResource, bool bHold)
				: m_pType(pType), m_pResource(pResource), m_bHold(bHold) {}
			CLatentEvent(const CLatentEvent&) = delete;
			CLatentEvent& operator=(const CLatentEvent&) = delete;

			CEventType* m_pType;
			CResource* m_pResource;   // null: every handler
			bool m_bHold;             // stays queued while set
			CArgumentArray m_Arguments;
		};

		class CEventHandlers
		{
		public:
			CEventHandlers();
			// Every type drops its handlers and goes; queued latent events go with their arguments.
			~CEventHandlers();
			CEventHandlers(const CEventHandlers&) = delete;
			CEventHandlers& operator=(const CEventHandlers&) = delete;

			// Null when the name is empty or a type of that name (ignoring case) exists.
			CEventType* CreateEventType(const TChar* szName, const TChar* szDescription, int32 iRequiredArguments,
				bool bCancellable);
			CEventType* FindEventType(const TChar* szName) const;
			CEventType* FindEventType(const TChar* pName, size_t length) const;
			// Every type in creation order.
			const std::vector<CEventType*>& GetEventTypes() const { return m_Types; }

			// Over every type.
			size_t RemoveHandlers(CResource* pResource);
			size_t RemoveHandlersWithSource(CBaseObject* pSource, CResource* pResource = nullptr);

			// Queues a trigger for the next Process. The arguments are shared (each
			// value kept alive until the entry goes). The entry stays valid until
			// it is processed: clearing its hold flag lets the next Process run it.
			CLatentEvent* QueueLatentEvent(CEventType* pType, const CArgumentArray& arguments,
				CResource* pResource = nullptr, bool bHold = false);
			size_t GetLatentEventCount() const { return m_LatentEvents.size(); }
			// Once per frame: runs what was queued before this call.
			void Process();

			// The global functions and the Event and CancellableEvent classes.
			void RegisterFunctions(CScripting* pScripting);
			ReflectedClass* GetEventClass() const { return m_pEventClass; }
			ReflectedClass* GetCancellableEventClass() const { return m_pCancellableEventClass; }

			// Argument and result lists for script handlers, one pair per nesting
			// level, reused from trigger to trigger.
			struct tCallLists
			{
				tCallLists() : m_Arguments(8), m_Results(1) {}
				CCallArguments m_Arguments;
				CCallResults m_Results;
			};
			tCallLists* EnterCall();
			void LeaveCall() { m_iCallDepth--; }

		private:
			std::unordered_multimap<uint32, CEventType*> m_Index;
			std::vector<CEventType*> m_Types;
			std::vector<CLatentEvent*> m_LatentEvents;
			std::vector<std::unique_ptr<tCallLists>> m_CallLists;
			size_t m_iCallDepth;
			ReflectedClass* m_pEventClass;
			ReflectedClass* m_pCancellableEventClass;
		};
	}
}
