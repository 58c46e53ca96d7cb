#pragma once
// The command table: named commands typed on the console, sent by the remote
// console or by clients, read from commandline.txt or issued by scripts.
#include <unordered_map>
#include <vector>
#include "Engine/TavrinObject.h"
#include "Engine/TavrinContext.h"

namespace Tavrin3D
{
	class CCommandHandlers;
	class CResource;
	class CScripting;
	class CFunction;

	// A command that a script added: calls its function with the command, the
	// parameters and, on the server, the client that issued it.
	class CScriptCommandHandler;

	class CCommandHandler
	{
	public:
		CCommandHandler();
		virtual ~CCommandHandler() {}
		CCommandHandler(const CCommandHandler&) = delete;
		CCommandHandler& operator=(const CCommandHandler&) = delete;

		// `szParameters` is null only for the fallback handler of a line without
		// a separator; `pClient` is the machine that issued the command, or null.
		virtual void Execute(const TChar* szCommand, const TChar* szParameters, CBaseObject* pClient) = 0;

		CCommandHandlers* GetHandlers() const { return m_pHandlers; }
		CResource* GetResource() const { return m_pResource; }
		void SetResource(CResource* pResource) { m_pResource = pResource; }
		uint32 GetHash() const { return m_uiHash; }
		const TString& GetName() const { return m_strName; }
		bool IsConsoleOnly() const { return m_bConsoleOnly; }
		void SetConsoleOnly(bool b) { m_bConsoleOnly = b; }

	private:
		friend class CCommandHandlers;
		CCommandHandlers* m_pHandlers;
		CResource* m_pResource;
		uint32 m_uiHash;
		TString m_strName;
		bool m_bConsoleOnly;
	};

	class CCommandHandlers
	{
	public:
		// Lines of this length or longer are refused; parameters are cut to one less.
		enum { MAX_LINE = 256 };

		CCommandHandlers();
		~CCommandHandlers();
		CCommandHandlers(const CCommandHandlers&) = delete;
		CCommandHandlers& operator=(const CCommandHandlers&) = delete;

		// Takes ownership. A name already taken (in any case) keeps its first
		// handler: the new one is destroyed and false returned.
		bool AddCommandHandler(CCommandHandler* pHandler, const TChar* szName);
		// Installs the handler of unknown commands (owned), replacing any previous one.
		void AddUnhandledCmdProc(CCommandHandler* pHandler);
		CCommandHandler* FindCommandHandler(const TChar* szName) const;
		// Destroys one handler; false when it is not in the table.
		bool RemoveCommandHandler(CCommandHandler* pHandler);
		// Destroys every handler owned by the resource.
		void RemoveHandlers(CResource* pResource);

		bool Trigger(const TChar* szCommand, const TChar* szParameters, CBaseObject* pClient, bool bIsConsole);
		// "command parameters": a line without a leading slash.
		bool ConsoleCommandOnly(const TChar* szLine, CBaseObject* pClient, bool bIsConsole);
		// A line with a leading slash names a command; any other line is chat.
		bool ConsoleCommand(const TChar* szLine, CBaseObject* pClient, bool bIsConsole);
		// Whether the line (as ConsoleCommand takes it) names a command that
		// only the console may run; the command's name in strCommand.
		bool NeedsConsole(const TChar* szLine, TString& strCommand) const;

		// Where resource commands and unknown-command lines report; the remote
		// console installs its own while it runs a command.
		Logger* GetLogger() const { return m_pLogger; }
		void SetLogger(Logger* pLogger) { m_pLogger = pLogger ? pLogger : &m_DefaultLogger; }

		bool IsServerSide() const { return m_bServerSide; }
		void SetServerSide(bool b) { m_bServerSide = b; }

		size_t GetCount() const { return m_Count; }
		// Every handler, in the table's map order (the fallback handler is not in it).
		const std::unordered_multimap<uint32, CCommandHandler*>& GetHandlerMap() const { return m_Handlers; }

		// addCommandHandler, removeCommandHandler, hasCommandHandler and
		// consoleCommand in the global namespace.
		void RegisterFunctions(CScripting* pScripting);

	private:
		// Runs the fallback when it may serve this caller.
		void Unhandled(const TChar* szCommand, const TChar* szParameters, CBaseObject* pClient, bool bIsConsole);

		// Case-insensitive: keyed by the CRC-32 of the lower-cased name, and the
		// lower-cased name is compared on a hit, so colliding names stay apart.
		std::unordered_multimap<uint32, CCommandHandler*> m_Handlers;
		size_t m_Count;
		CCommandHandler* m_pUnhandled;
		bool m_bServerSide;
		Logger m_DefaultLogger;
		Logger* m_pLogger;
	};
}
