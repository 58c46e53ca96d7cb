/*
 * Three config stores: a registry of named callbacks, a table of named text variables and a tree
 * of config elements. CConfig lowercases a name, hashes it with GetNameKey and keeps commands in
 * buckets per hash; SetEntry finds the entry, and Run parses the text as text, boolean or integer
 * before calling the handler with its user pointer. CVarSystem keeps variables in the order they
 * were first set, with a hash index of their positions, and Serialise writes them in that order.
 * ConfigElement holds children under their exact names, each either a nested element or a
 * variable.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include "Engine/TavrinConfig.h"
#include "Engine/TavrinHash.h"
#include "Engine/TavrinStream.h"
#include "Engine/TavrinString.h"

namespace Tavrin3D
{
	namespace
	{
		// A whole base-10 number within int (leading spaces and a sign allowed).
		bool ReadInteger(const TChar* szText, int32& iOut)
		{
			if (!szText)
				return false;
			char* pEnd = nullptr;
			// errno is cleared first because strtol sets it only on overflow; a stale ERANGE left
			// by an earlier call would otherwise reject a valid number.
			errno = 0;
			long value = strtol(szText, &pEnd, 10);
			// The text must be consumed completely: "12" gives 12, while "", "12a" and
			// out-of-range values such as "3000000000" fail and leave iOut unchanged.
			if (pEnd == szText || *pEnd != '\0' || errno == ERANGE || value < INT_MIN || value > INT_MAX)
				return false;
			iOut = (int32)value;
			return true;
		}
	}

	// ---- CConfig::CConfigEntry ----

	CConfig::CConfigEntry::CConfigEntry(void* pUser, TextHandler pHandler)
		: m_pUser(pUser), m_eType(TYPE_TEXT), m_pText(pHandler), m_pBoolean(nullptr), m_pInteger(nullptr)
	{
	}

	CConfig::CConfigEntry::CConfigEntry(void* pUser, BooleanHandler pHandler)
		: m_pUser(pUser), m_eType(TYPE_BOOLEAN), m_pText(nullptr), m_pBoolean(pHandler), m_pInteger(nullptr)
	{
	}

	CConfig::CConfigEntry::CConfigEntry(void* pUser, IntegerHandler pHandler)
		: m_pUser(pUser), m_eType(TYPE_INTEGER), m_pText(nullptr), m_pBoolean(nullptr), m_pInteger(pHandler)
	{
	}

	// A null value fails before dispatch; a boolean or integer value that does not parse never
	// reaches the handler, a missing handler gives false, and otherwise the handler's own result
	// is returned.
	bool CConfig::CConfigEntry::Run(const TChar* szName, const TChar* szValue) const
	{
		if (!szValue)
			return false;
		switch (m_eType)
		{
		case TYPE_TEXT:
			return m_pText && m_pText(szName, szValue, m_pUser);
		case TYPE_BOOLEAN:
		{
			bool bValue = false;
			if (!StringManager::ToBoolean(szValue, bValue))
				return false;
			return m_pBoolean && m_pBoolean(szName, bValue, m_pUser);
		}
		case TYPE_INTEGER:
		{
			int32 iValue = 0;
			if (!ReadInteger(szValue, iValue))
				return false;
			return m_pInteger && m_pInteger(szName, iValue, m_pUser);
		}
		}
		return false;
	}

	// ---- CConfig ----

	CConfig::CConfig() : m_Count(0)
	{
	}

	CConfig::~CConfig()
	{
		Clear();
	}

	// Different names may share a hash, so the stored lowercase name decides among the commands in
	// the bucket.
	CConfig::tCommand* CConfig::Lookup(uint32 uiKey, const TString& strLower) const
	{
		auto it = m_Commands.find(uiKey);
		if (it == m_Commands.end())
			return nullptr;
		for (const std::unique_ptr<tCommand>& pCommand : it->second)
		{
			if (pCommand->m_strKeyName == strLower)
				return pCommand.get();
		}
		return nullptr;
	}

	void CConfig::RegisterCommand(const TChar* szName, CConfigEntry* pEntry)
	{
		// Ownership is taken at once so the entry is freed on every early return, including a null
		// name.
		std::unique_ptr<CConfigEntry> pOwned(pEntry);
		if (!szName || !pEntry)
			return;
		// Names are lowercased so lookup ignores case: "Volume" and "VOLUME" reach the same
		// command.
		TString strLower = StringManager::ToLower(szName, strlen(szName));
		uint32 uiKey = GetNameKey(strLower);
		if (tCommand* pCommand = Lookup(uiKey, strLower))
		{
			// Here pOwned and m_pEntry hold the same pointer; releasing pOwned leaves m_pEntry its
			// only owner instead of a freed entry.
			if (pCommand->m_pEntry.get() == pEntry)
			{
				// The same entry again: it is kept, not freed.
				pOwned.release();
				return;
			}
			// A different entry under an existing name replaces the old one, which is freed;
			// m_Count stays the same because the number of names does not change.
			pCommand->m_pEntry = std::move(pOwned);
			return;
		}
		std::unique_ptr<tCommand> pCommand(new tCommand);
		pCommand->m_strKeyName = strLower;
		pCommand->m_pEntry = std::move(pOwned);
		m_Commands[uiKey].push_back(std::move(pCommand));
		m_Count++;
	}

	void CConfig::RegisterCallback(const TChar* szName, void* pUser, TextHandler pHandler)
	{
		RegisterCommand(szName, new CConfigEntry(pUser, pHandler));
	}

	void CConfig::RegisterCallback(const TChar* szName, void* pUser, BooleanHandler pHandler)
	{
		RegisterCommand(szName, new CConfigEntry(pUser, pHandler));
	}

	void CConfig::RegisterCallback(const TChar* szName, void* pUser, IntegerHandler pHandler)
	{
		RegisterCommand(szName, new CConfigEntry(pUser, pHandler));
	}

	bool CConfig::RemoveCommand(const TChar* szName)
	{
		if (!szName)
			return false;
		TString strLower = StringManager::ToLower(szName, strlen(szName));
		auto it = m_Commands.find(GetNameKey(strLower));
		if (it == m_Commands.end())
			return false;
		std::vector<std::unique_ptr<tCommand>>& bucket = it->second;
		for (size_t i = 0; i < bucket.size(); i++)
		{
			if (bucket[i]->m_strKeyName != strLower)
				continue;
			// A bucket that becomes empty is removed from the map; the reference to it is not used
			// afterwards, as the function returns at once.
			bucket.erase(bucket.begin() + i);
			if (bucket.empty())
				m_Commands.erase(it);
			m_Count--;
			return true;
		}
		return false;
	}

	void CConfig::Clear()
	{
		m_Commands.clear();
		m_Count = 0;
	}

	CConfig::CConfigEntry* CConfig::FindCommand(const TChar* szName) const
	{
		if (!szName)
			return nullptr;
		TString strLower = StringManager::ToLower(szName, strlen(szName));
		tCommand* pCommand = Lookup(GetNameKey(strLower), strLower);
		return pCommand ? pCommand->m_pEntry.get() : nullptr;
	}

	bool CConfig::SetEntry(const TChar* szName, const TChar* szValue)
	{
		CConfigEntry* pEntry = FindCommand(szName);
		return pEntry && pEntry->Run(szName, szValue);
	}

	// ---- CVarSystem ----

	CVarSystem::CVar* CVarSystem::Lookup(uint32 uiKey, const TString& strLower) const
	{
		auto it = m_Index.find(uiKey);
		if (it == m_Index.end())
			return nullptr;
		for (size_t index : it->second)
		{
			CVar* pVar = m_Vars[index].get();
			// Stored names keep their original case, so each is lowercased before comparing: a
			// variable set as "Gamma" is found by "gamma".
			if (StringManager::ToLower(pVar->m_strName) == strLower)
				return pVar;
		}
		return nullptr;
	}

	bool CVarSystem::Set(const TChar* szName, const TChar* szValue)
	{
		if (!szName || !szValue)
			return false;
		TString strLower = StringManager::ToLower(szName, strlen(szName));
		uint32 uiKey = GetNameKey(strLower);
		if (CVar* pVar = Lookup(uiKey, strLower))
		{
			// An existing variable keeps the name it was first given; only its value changes.
			pVar->m_strValue = szValue;
			return true;
		}
		std::unique_ptr<CVar> pVar(new CVar);
		pVar->m_uiCRC = uiKey;
		pVar->m_strName = szName;
		pVar->m_strValue = szValue;
		// The index stores positions in m_Vars, taken before the push_back so it equals the new
		// element's index.
		m_Index[uiKey].push_back(m_Vars.size());
		m_Vars.push_back(std::move(pVar));
		return true;
	}

	const CVarSystem::CVar* CVarSystem::Find(const TChar* szName) const
	{
		if (!szName)
			return nullptr;
		TString strLower = StringManager::ToLower(szName, strlen(szName));
		return Lookup(GetNameKey(strLower), strLower);
	}

	// Looks up by hash alone: when several names share that hash, the one set first is returned.
	const CVarSystem::CVar* CVarSystem::Find(uint32 uiCRC) const
	{
		auto it = m_Index.find(uiCRC);
		if (it == m_Index.end() || it->second.empty())
			return nullptr;
		return m_Vars[it->second.front()].get();
	}

	const TChar* CVarSystem::Get(const TChar* szName) const
	{
		const CVar* pVar = Find(szName);
		return pVar ? pVar->m_strValue.c_str() : nullptr;
	}

	bool CVarSystem::Get(const TChar* szName, bool& bOut) const
	{
		return StringManager::ToBoolean(Get(szName), bOut);
	}

	bool CVarSystem::Get(const TChar* szName, int32& iOut) const
	{
		// A missing variable hands ReadInteger null, which fails and leaves iOut unchanged.
		return ReadInteger(Get(szName), iOut);
	}

	bool CVarSystem::Get(const TChar* szName, float& fOut) const
	{
		const TChar* szValue = Get(szName);
		if (!szValue)
			return false;
		char* pEnd = nullptr;
		float value = strtof(szValue, &pEnd);
		// The whole text must be a number: "1.5" passes, while "1.5f" or "" fails and leaves fOut
		// unchanged.
		if (pEnd == szValue || *pEnd != '\0')
			return false;
		fOut = value;
		return true;
	}

	bool CVarSystem::Serialise(Stream* pStream) const
	{
		if (!pStream)
			return false;
		CBinaryWriter writer(pStream);
		// The count field is 16 bits, so at most 65535 variables are written and any after that
		// are left out.
		size_t count = m_Vars.size() > 0xFFFF ? 0xFFFF : m_Vars.size();
		if (!writer.WriteUInt16((uint16)count))
			return false;
		for (size_t i = 0; i < count; i++)
		{
			const CVar* pVar = m_Vars[i].get();
			// Each record starts with its byte size, the sum of what GetStringSize gives for the
			// name and for the value.
			size_t blockSize = CBinaryWriter::GetStringSize(pVar->m_strName.size()) +
				CBinaryWriter::GetStringSize(pVar->m_strValue.size());
			if (blockSize > 0xFFFFFFFF)
				return false;
			if (!writer.Write7BitEncodedInt((uint32)blockSize) ||
				!writer.WriteString(pVar->m_strName) ||
				!writer.WriteString(pVar->m_strValue))
				return false;
		}
		return true;
	}

	void CVarSystem::Clear()
	{
		m_Vars.clear();
		m_Index.clear();
	}

	// ---- ConfigElement ----

	ConfigVariable* ConfigElement::FindChild(const TString& strName) const
	{
		auto it = m_Children.find(strName);
		return it == m_Children.end() ? nullptr : it->second.get();
	}

	ConfigElement* ConfigElement::AddElement(const TString& strName)
	{
		// An existing name is returned only when it is an element; a variable under that name
		// makes this return null rather than replace it.
		if (ConfigVariable* pChild = FindChild(strName))
			return pChild->IsElement() ? static_cast<ConfigElement*>(pChild) : nullptr;
		ConfigElement* pElement = new ConfigElement(strName, this);
		// The map entry owns the new child through reset, and the returned pointer stays valid
		// while the child is kept.
		m_Children[strName].reset(pElement);
		return pElement;
	}

	ConfigVariable* ConfigElement::SetVariable(const TString& strName, const TString& strValue)
	{
		if (ConfigVariable* pChild = FindChild(strName))
		{
			if (pChild->IsElement())
				return nullptr;
			// An existing variable is updated in place, so pointers already handed out for it stay
			// valid.
			pChild->SetValue(strValue);
			return pChild;
		}
		ConfigVariable* pVariable = new ConfigVariable(strName, strValue);
		m_Children[strName].reset(pVariable);
		return pVariable;
	}

	ConfigElement* ConfigElement::FindElement(const TString& strName) const
	{
		ConfigVariable* pChild = FindChild(strName);
		return pChild && pChild->IsElement() ? static_cast<ConfigElement*>(pChild) : nullptr;
	}

	ConfigVariable* ConfigElement::FindVariable(const TString& strName) const
	{
		ConfigVariable* pChild = FindChild(strName);
		return pChild && !pChild->IsElement() ? pChild : nullptr;
	}

	const TChar* ConfigElement::FindString(const TString& strName, const TChar* szDefault) const
	{
		ConfigVariable* pVariable = FindVariable(strName);
		return pVariable ? pVariable->GetValue().c_str() : szDefault;
	}

	int32 ConfigElement::FindInteger(const TString& strName, int32 iDefault) const
	{
		ConfigVariable* pVariable = FindVariable(strName);
		int32 iValue = iDefault;
		// A value that is missing or not a whole number within int range gives the default.
		if (pVariable && ReadInteger(pVariable->GetValue().c_str(), iValue))
			return iValue;
		return iDefault;
	}

	bool ConfigElement::FindBoolean(const TString& strName, bool bDefault) const
	{
		ConfigVariable* pVariable = FindVariable(strName);
		bool bValue = bDefault;
		if (pVariable && StringManager::ToBoolean(pVariable->GetValue().c_str(), bValue))
			return bValue;
		return bDefault;
	}
}
