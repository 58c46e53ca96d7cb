#pragma once
// The arguments the natives that add and remove script handlers (events,
// commands, network handlers, key binds) read alike: the table the native was
// registered with, the name the handlers go by and the script function a new
// handler calls. The function is borrowed from the call; the handler made from
// it holds it strongly, and the table owns the handler.
#include "Engine/TavrinNative.h"

namespace Tavrin3D
{
	template<class TTable>
	struct tHandlerArguments
	{
		explicit tHandlerArguments(void* pTable) : m_pTable(static_cast<TTable*>(pTable)) {}

		// The name at argument 0; false, with the error raised, when it is no string.
		bool ReadName(CNativeState* pState)
		{
			m_szName = pState->CheckString(0);
			return m_szName != nullptr;
		}

		// The function at the argument; false, with the error raised, when it is none.
		bool ReadFunction(CNativeState* pState, size_t uiArgument)
		{
			m_pFunction = pState->CheckFunction(uiArgument);
			return m_pFunction != nullptr;
		}

		// The name at argument 0, then the function at argument 1.
		bool ReadNameAndFunction(CNativeState* pState)
		{
			return ReadName(pState) && ReadFunction(pState, 1);
		}

		TTable* m_pTable;
		const TChar* m_szName = nullptr;
		CFunction* m_pFunction = nullptr;
	};
}
