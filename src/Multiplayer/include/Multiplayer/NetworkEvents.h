#pragma once
// Network events: named messages with script arguments between server scripts
// and client scripts (packet 10 both ways). Handlers are kept per name; the
// newest handler of a name runs first.
//
// Handlers may trigger further events, add handlers or remove handlers (their
// own included) while a trigger runs: during a trigger removal only marks a
// handler, marked handlers never run, and they are deleted when the outermost
// trigger ends. A handler added during a trigger runs from the next one on.
#include <functional>
#include <map>
#include "Engine/TavrinNative.h"

namespace Tavrin3D
{
	class CResource;
	class CResourceMgr;
	class CScripting;
	class CNetObjectMgr;
	class Stream;
	class CNetworkHandlers;

	class CNetworkHandler
	{
	public:
		CNetworkHandler();
		virtual ~CNetworkHandler() {}
		CNetworkHandler(const CNetworkHandler&) = delete;
		CNetworkHandler& operator=(const CNetworkHandler&) = delete;

		// `pClient` is the sending client (null when there is none).
		virtual void Execute(CBaseObject* pClient, const TChar* szName, const CArgumentArray& arguments) = 0;

		CNetworkHandlers* GetHandlers() const { return m_pHandlers; }
		// The resource that added it; null for the engine's own handlers.
		CResource* GetResource() const { return m_pResource; }
		uint32 GetKey() const { return m_uiKey; }
		const TString& GetLowerName() const { return m_strLowerName; }
		// Removed while a trigger ran; deleted when it ends.
		bool IsRemoved() const { return m_bRemoved != 0; }

	private:
		friend class CNetworkHandlers;
		uint8 m_bRemoved;
		CNetworkHandlers* m_pHandlers;
		CResource* m_pResource;
		uint32 m_uiKey;
		TString m_strLowerName;
	};

	// Calls a script function with (on the server) the client, then the event's
	// arguments; the name is not passed.
	class CScriptNetworkHandler : public CNetworkHandler
	{
	public:
		explicit CScriptNetworkHandler(CFunction* pFunction) : m_pFunction(pFunction) {}
		void Execute(CBaseObject* pClient, const TChar* szName, const CArgumentArray& arguments) override;
		CFunction* GetFunction() const { return m_pFunction; }

	private:
		Strong<CFunction> m_pFunction;
	};

	class CNetworkHandlers
	{
	public:
		explicit CNetworkHandlers(CResourceMgr* pManager);
		// Deletes every handler; reports "m_iIterating == 0" when a trigger still runs.
		~CNetworkHandlers();
		CNetworkHandlers(const CNetworkHandlers&) = delete;
		CNetworkHandlers& operator=(const CNetworkHandlers&) = delete;

		// The CRC-32 of the lower-cased name.
		static uint32 GetKey(const TChar* pName, size_t length);

		// Takes ownership; the handler goes before the existing handlers of the name.
		void AddHandler(CNetworkHandler* pHandler, const TChar* szName, CResource* pResource);
		// The handlers of the name owned by the resource (every handler of the
		// name when the resource is null); how many matched.
		size_t RemoveHandlers(const TChar* pName, size_t length, CResource* pResource);
		// Every handler owned by the resource (nothing for null); how many.
		size_t RemoveHandlers(CResource* pResource);
		void RemoveAll();
		// Deletes the handlers marked removed (only once no trigger runs).
		void FinishedIterating();

		// Runs the live handlers of the name (the text before any zero byte),
		// newest first; how many ran.
		size_t Trigger(CBaseObject* pClient, const TChar* pName, size_t length, const CArgumentArray& arguments);
		size_t Trigger(CBaseObject* pClient, const TChar* szName, const CArgumentArray& arguments);

		// What went wrong with a received network event, when it is logged.
		enum eFailure { FAILURE_UNREADABLE_ARGUMENTS, FAILURE_NOT_BOUND };
		// Asked before a failure is logged: false leaves the line out (the
		// caller counts it instead).
		typedef std::function<bool(eFailure failure)> tLogFilter;
		// The body of a received packet 10: name, then the argument list, whose
		// networked objects resolve through pObjects. Triggers the handlers and
		// logs what went wrong (what the filter lets through, when there is one);
		// false when nothing ran.
		bool ReceiveNetworkEvent(CBaseObject* pClient, Stream* pStream, CNetObjectMgr* pObjects,
			const tLogFilter& fnLog = tLogFilter());
		// The body of packet 10: the name, then the arguments from `first` on.
		// False when they cannot be written (more than 255, or a value without
		// a binary form).
		static bool WriteNetworkEvent(Stream* pStream, const TChar* pName, size_t length,
			const CArgumentArray& arguments, size_t first = 0);

		// Live handlers (not marked removed), in all or of one name.
		size_t GetCount() const;
		size_t GetCount(const TChar* szName) const;
		bool IsIterating() const { return m_iIterating > 0; }

		// When set, handlers receive the client as their first argument.
		bool IsServerSide() const { return m_bServerSide != 0; }
		void SetServerSide(bool b) { m_bServerSide = b ? 1 : 0; }
		CResourceMgr* GetManager() const { return m_pManager; }

		// addNetworkHandler and removeNetworkHandler in the global namespace.
		void RegisterFunctions(CScripting* pScripting);

	private:
		// Deletes now, or marks when a trigger runs.
		template<class TPredicate> size_t RemoveIf(TPredicate predicate);

		uint8 m_bServerSide;
		CResourceMgr* m_pManager;
		int32 m_iIterating;
		// Keyed by GetKey; within one key the newest handler comes first. An
		// ordered map: adding during a trigger leaves the trigger's walk valid.
		std::multimap<uint32, CNetworkHandler*> m_Handlers;
	};
}
