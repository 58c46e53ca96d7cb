#include "Multiplayer/NetworkEvents.h"
#include <cstring>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinDebug.h"
#include "Engine/TavrinHash.h"
#include "Engine/TavrinStream.h"
#include "Engine/TavrinString.h"
#include "Scripting/HandlerArguments.h"
#include "Scripting/ResourceMgr.h"

namespace Tavrin3D
{
	namespace
	{
		// A name is the text before its first zero byte, as its key is: a client
		// that counts its terminator in the length still names the same event.
		size_t NameLength(const TChar* pName, size_t length)
		{
			const void* pZero = memchr(pName, 0, length);
			return pZero ? (size_t)((const TChar*)pZero - pName) : length;
		}

		// A name a client sent, as it may be logged: one line of visible characters.
		TString PrintableName(const TString& name)
		{
			return StringManager::EscapeControlCharacters(name.data(), NameLength(name.data(), name.size()));
		}
	}

	CNetworkHandler::CNetworkHandler()
		: m_bRemoved(0), m_pHandlers(nullptr), m_pResource(nullptr), m_uiKey(0)
	{
	}

	void CScriptNetworkHandler::Execute(CBaseObject* pClient, const TChar* szName, const CArgumentArray& arguments)
	{
		if (!m_pFunction)
			return;
		CNetworkHandlers* pHandlers = GetHandlers();
		CArgumentArray list(arguments.GetCount() + 1);
		if (pHandlers && pHandlers->IsServerSide())
			list.AddObject(pClient);
		// The received values are shared, not copied: the list keeps each alive.
		for (size_t i = 0; i < arguments.GetCount(); i++)
		{
			CArgument* pArgument = arguments.Get(i);
			pArgument->AddRef();
			list.AddAndOwn(pArgument);
		}
		// The function stays alive through the call even when the handler is
		// removed (or its resource stopped) meanwhile.
		Strong<CFunction> pFunction(m_pFunction);
		CReturnValue results(1);
		pFunction->Call(&list, &results);
	}

	CNetworkHandlers::CNetworkHandlers(CResourceMgr* pManager)
		: m_bServerSide(0), m_pManager(pManager), m_iIterating(0)
	{
	}

	CNetworkHandlers::~CNetworkHandlers()
	{
		TASSERT(m_iIterating == 0);
		for (auto& entry : m_Handlers)
			delete entry.second;
		m_Handlers.clear();
	}

	uint32 CNetworkHandlers::GetKey(const TChar* pName, size_t length)
	{
		return CRC32Hash::GetHash(pName ? pName : "", pName ? length : 0, true);
	}

	void CNetworkHandlers::AddHandler(CNetworkHandler* pHandler, const TChar* szName, CResource* pResource)
	{
		if (!pHandler)
			return;
		const TChar* pName = szName ? szName : "";
		size_t length = strlen(pName);
		pHandler->m_pHandlers = this;
		pHandler->m_pResource = pResource;
		pHandler->m_bRemoved = 0;
		pHandler->m_uiKey = GetKey(pName, length);
		pHandler->m_strLowerName = StringManager::ToLower(pName, length);
		// Placed just before the first handler of the key, so the newest runs first.
		m_Handlers.emplace_hint(m_Handlers.lower_bound(pHandler->m_uiKey), pHandler->m_uiKey, pHandler);
	}

	template<class TPredicate>
	size_t CNetworkHandlers::RemoveIf(TPredicate predicate)
	{
		size_t count = 0;
		for (auto it = m_Handlers.begin(); it != m_Handlers.end();)
		{
			CNetworkHandler* pHandler = it->second;
			if (pHandler->m_bRemoved || !predicate(pHandler))
			{
				++it;
				continue;
			}
			count++;
			if (m_iIterating > 0)
			{
				pHandler->m_bRemoved = 1;
				++it;
			}
			else
			{
				it = m_Handlers.erase(it);
				delete pHandler;
			}
		}
		return count;
	}

	size_t CNetworkHandlers::RemoveHandlers(const TChar* pName, size_t length, CResource* pResource)
	{
		if (!pName)
			return 0;
		length = NameLength(pName, length);
		uint32 uiKey = GetKey(pName, length);
		TString strLower = StringManager::ToLower(pName, length);
		return RemoveIf([&](CNetworkHandler* pHandler)
		{
			return pHandler->m_uiKey == uiKey && pHandler->m_strLowerName == strLower &&
				(!pResource || pHandler->m_pResource == pResource);
		});
	}

	size_t CNetworkHandlers::RemoveHandlers(CResource* pResource)
	{
		// A null resource would mean every handler.
		if (!pResource)
			return 0;
		return RemoveIf([pResource](CNetworkHandler* pHandler) { return pHandler->m_pResource == pResource; });
	}

	void CNetworkHandlers::RemoveAll()
	{
		RemoveIf([](CNetworkHandler*) { return true; });
	}

	void CNetworkHandlers::FinishedIterating()
	{
		if (m_iIterating > 0)
			return;
		for (auto it = m_Handlers.begin(); it != m_Handlers.end();)
		{
			if (it->second->m_bRemoved)
			{
				delete it->second;
				it = m_Handlers.erase(it);
			}
			else
				++it;
		}
	}

	size_t CNetworkHandlers::Trigger(CBaseObject* pClient, const TChar* pName, size_t length, const CArgumentArray& arguments)
	{
		if (!pName)
			return 0;
		length = NameLength(pName, length);
		uint32 uiKey = GetKey(pName, length);
		TString strName(pName, length);
		TString strLower = StringManager::ToLower(pName, length);
		size_t ran = 0;
		m_iIterating++;
		// Nothing is erased while the depth is above 0, and an insertion leaves
		// the walk's iterator valid; a handler added now lands before the
		// handlers of its name and so does not run in this trigger.
		for (auto it = m_Handlers.lower_bound(uiKey); it != m_Handlers.end() && it->first == uiKey; ++it)
		{
			CNetworkHandler* pHandler = it->second;
			if (pHandler->m_bRemoved || pHandler->m_strLowerName != strLower)
				continue;
			pHandler->Execute(pClient, strName.c_str(), arguments);
			ran++;
		}
		m_iIterating--;
		if (m_iIterating <= 0)
			FinishedIterating();
		return ran;
	}

	size_t CNetworkHandlers::Trigger(CBaseObject* pClient, const TChar* szName, const CArgumentArray& arguments)
	{
		return szName ? Trigger(pClient, szName, strlen(szName), arguments) : 0;
	}

	bool CNetworkHandlers::ReceiveNetworkEvent(CBaseObject* pClient, Stream* pStream, CNetObjectMgr* pObjects,
		const tLogFilter& fnLog)
	{
		if (!pStream)
			return false;
		// A name cut short (or with a length prefix of more than 5 bytes) ends
		// the handling without a word; the length is checked against the bytes
		// left before anything is allocated.
		TString strName;
		if (!CBinaryReader(pStream).ReadString(strName))
			return false;
		CArgumentArray arguments;
		arguments.SetContext(pObjects);
		if (!arguments.Read(pStream))
		{
			if (!fnLog || fnLog(FAILURE_UNREADABLE_ARGUMENTS))
				Context::LogWarn("Failed to read network arguments for network event %s.", PrintableName(strName).c_str());
			return false;
		}
		if (Trigger(pClient, strName.data(), strName.size(), arguments) == 0)
		{
			if (!fnLog || fnLog(FAILURE_NOT_BOUND))
				Context::LogWarn("Network event %s not bound serverside", PrintableName(strName).c_str());
			return false;
		}
		return true;
	}

	bool CNetworkHandlers::WriteNetworkEvent(Stream* pStream, const TChar* pName, size_t length,
		const CArgumentArray& arguments, size_t first)
	{
		if (!pStream || !pName)
			return false;
		CArgumentArray list(arguments.GetCount() > first ? arguments.GetCount() - first : 0);
		for (size_t i = first; i < arguments.GetCount(); i++)
		{
			CArgument* pArgument = arguments.Get(i);
			pArgument->AddRef();
			list.AddAndOwn(pArgument);
		}
		// Measured first, so that nothing is written for a list that cannot be.
		size_t size = 0;
		if (!list.GetSize(size))
			return false;
		CBinaryWriter writer(pStream);
		return writer.WriteString(pName, length) && list.Write(pStream);
	}

	size_t CNetworkHandlers::GetCount() const
	{
		size_t count = 0;
		for (const auto& entry : m_Handlers)
			if (!entry.second->m_bRemoved)
				count++;
		return count;
	}

	size_t CNetworkHandlers::GetCount(const TChar* szName) const
	{
		if (!szName)
			return 0;
		size_t length = strlen(szName);
		uint32 uiKey = GetKey(szName, length);
		TString strLower = StringManager::ToLower(szName, length);
		size_t count = 0;
		for (auto it = m_Handlers.lower_bound(uiKey); it != m_Handlers.end() && it->first == uiKey; ++it)
			if (!it->second->m_bRemoved && it->second->m_strLowerName == strLower)
				count++;
		return count;
	}

	// Script API

	namespace
	{
		bool FunctionAddNetworkHandler(CNativeState* pState, int argc, void* pUser)
		{
			tHandlerArguments<CNetworkHandlers> call(pUser);
			if (!call.ReadNameAndFunction(pState))
				return false;
			call.m_pTable->AddHandler(new CScriptNetworkHandler(call.m_pFunction), call.m_szName, pState->GetResource());
			pState->ReturnBoolean(true);
			return true;
		}

		bool FunctionRemoveNetworkHandler(CNativeState* pState, int argc, void* pUser)
		{
			tHandlerArguments<CNetworkHandlers> call(pUser);
			if (!call.ReadName(pState))
				return false;
			pState->ReturnBoolean(call.m_pTable->RemoveHandlers(call.m_szName, strlen(call.m_szName), pState->GetResource()) > 0);
			return true;
		}
	}

	void CNetworkHandlers::RegisterFunctions(CScripting* pScripting)
	{
		ReflectedNamespace* pGlobal = &pScripting->m_Global;
		pGlobal->RegisterFunction("addNetworkHandler", "sc", FunctionAddNetworkHandler, this);
		pGlobal->RegisterFunction("removeNetworkHandler", "s", FunctionRemoveNetworkHandler, this);
	}
}
