/*
 * The script side of the command table: a handler that calls a script function, and the natives
 * addCommandHandler, removeCommandHandler, hasCommandHandler and consoleCommand, each given the
 * CCommandHandlers they were registered with as user data. Script handlers record the resource
 * that added them, and only that resource may replace or remove them.
 */
#include "Scripting/CallerWarnings.h"
#include "Scripting/Commands.h"
#include "Scripting/HandlerArguments.h"
#include "Scripting/Resource.h"
#include "Engine/TavrinArguments.h"
#include "Engine/TavrinNative.h"

namespace Tavrin3D
{
	// Runs a script function for its command; unlike the default handler it also answers
	// non-console callers.
	class CScriptCommandHandler : public CCommandHandler
	{
	public:
		explicit CScriptCommandHandler(CFunction* pFunction) : m_pFunction(pFunction)
		{
			SetConsoleOnly(false);
		}

		void Execute(const TChar* szCommand, const TChar* szParameters, CBaseObject* pClient) override
		{
			// Held for the call: the handler may remove itself while it runs.
			Strong<CFunction> pFunction = m_pFunction;
			// The function gets the command, the parameters or nil, and the client only on a
			// server-side table: "/kick bob" gives ("kick", "bob").
			CArgumentArray arguments(3);
			arguments.AddString(szCommand);
			if (szParameters)
				arguments.AddString(szParameters);
			else
				arguments.AddNull();
			if (GetHandlers() && GetHandlers()->IsServerSide())
				arguments.AddObject(pClient);
			CReturnValue results;
			pFunction->Call(&arguments, &results);
		}

	private:
		Strong<CFunction> m_pFunction;
	};

	namespace
	{
		bool AddCommandHandlerNative(CNativeState* pState, int argc, void* pUser)
		{
			tHandlerArguments<CCommandHandlers> call(pUser);
			if (!call.ReadNameAndFunction(pState))
				return false;
			bool bReplace = false;
			// An optional third argument asks to replace an existing handler.
			if (pState->GetArgumentCount() > 2 && !pState->CheckBoolean(2, bReplace))
				return false;

			CResource* pResource = pState->GetResource();
			if (CCommandHandler* pExisting = call.m_pTable->FindCommandHandler(call.m_szName))
			{
				// Only the resource that owns a command may replace it.
				if (!bReplace || !pResource || pExisting->GetResource() != pResource)
				{
					// A refused add returns false to the script and leaves the existing handler in
					// place.
					pState->ReturnBoolean(false);
					return true;
				}
				call.m_pTable->RemoveCommandHandler(pExisting);
			}
			// AddCommandHandler owns the handler from here and deletes it if adding fails.
			CScriptCommandHandler* pHandler = new CScriptCommandHandler(call.m_pFunction);
			pHandler->SetResource(pResource);
			pState->ReturnBoolean(call.m_pTable->AddCommandHandler(pHandler, call.m_szName));
			return true;
		}

		bool RemoveCommandHandlerNative(CNativeState* pState, int argc, void* pUser)
		{
			tHandlerArguments<CCommandHandlers> call(pUser);
			if (!call.ReadName(pState))
				return false;
			CCommandHandler* pExisting = call.m_pTable->FindCommandHandler(call.m_szName);
			// Handlers without a resource, and those of another resource, cannot be removed from a
			// script.
			if (!pExisting || pExisting->GetResource() != pState->GetResource() || !pExisting->GetResource())
			{
				pState->ReturnBoolean(false);
				return true;
			}
			pState->ReturnBoolean(call.m_pTable->RemoveCommandHandler(pExisting));
			return true;
		}

		bool HasCommandHandlerNative(CNativeState* pState, int argc, void* pUser)
		{
			tHandlerArguments<CCommandHandlers> call(pUser);
			if (!call.ReadName(pState))
				return false;
			pState->ReturnBoolean(call.m_pTable->FindCommandHandler(call.m_szName) != nullptr);
			return true;
		}

		bool ConsoleCommandNative(CNativeState* pState, int argc, void* pUser)
		{
			CCommandHandlers* pHandlers = static_cast<CCommandHandlers*>(pUser);
			const TChar* szLine = pState->CheckString(0);
			if (!szLine || !pState->CheckNestedCall())
				return false;
			CResource* pResource = pState->GetResource();
			// Only privileged resources run as the console; others have console-only commands
			// refused up front, warned always without a resource and otherwise when
			// FirstConsoleRefusal returns true.
			bool bConsole = pResource && pResource->IsPrivileged();
			TString strCommand;
			if (!bConsole && pHandlers->NeedsConsole(szLine, strCommand))
			{
				if (!pResource || pResource->FirstConsoleRefusal())
					WarnCaller(pState, "consoleCommand: '%s' is refused: only the console and privileged resources may run it",
						strCommand.c_str());
				pState->ReturnBoolean(false);
				return true;
			}
			// No client is passed; the result is ConsoleCommand's, false for chat lines and
			// unhandled commands.
			pState->ReturnBoolean(pHandlers->ConsoleCommand(szLine, nullptr, bConsole));
			return true;
		}
	}

	void CCommandHandlers::RegisterFunctions(CScripting* pScripting)
	{
		ReflectedNamespace* pGlobal = &pScripting->m_Global;
		// Mask "sc|b": a string, a function, then an optional boolean.
		pGlobal->RegisterFunction("addCommandHandler", "sc|b", AddCommandHandlerNative, this);
		pGlobal->RegisterFunction("removeCommandHandler", "s", RemoveCommandHandlerNative, this);
		pGlobal->RegisterFunction("hasCommandHandler", "s", HasCommandHandlerNative, this);
		pGlobal->RegisterFunction("consoleCommand", "s", ConsoleCommandNative, this);
	}
}
