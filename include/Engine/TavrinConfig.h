#pragma once
// Configuration commands (named typed handlers), server variables (named text
// values sent to clients) and the engine's settings tree.
//
// Names of commands and variables are case-insensitive. Both tables key a name
// by the CRC-32 of its lower-cased form and, on a hit, compare the stored
// lower-cased name as well, so two different names that happen to share a
// CRC-32 never share an entry.
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>
#include "TavrinTypes.h"

namespace Tavrin3D
{
	class Stream;

	class CConfig
	{
	public:
		typedef bool (*TextHandler)(const TChar* szName, const TChar* szValue, void* pUser);
		typedef bool (*BooleanHandler)(const TChar* szName, bool bValue, void* pUser);
		typedef bool (*IntegerHandler)(const TChar* szName, int iValue, void* pUser);

		// One command: who it is for and the handler of its value type.
		class CConfigEntry
		{
		public:
			enum eType
			{
				TYPE_TEXT = 0,
				TYPE_BOOLEAN = 1,
				TYPE_INTEGER = 2,
			};

			CConfigEntry(void* pUser, TextHandler pHandler);
			CConfigEntry(void* pUser, BooleanHandler pHandler);
			CConfigEntry(void* pUser, IntegerHandler pHandler);

			eType GetType() const { return m_eType; }
			void* GetUser() const { return m_pUser; }

			// Converts the text to the handler's type and runs it. A boolean is
			// read by StringManager::ToBoolean, an integer by strtol (base 10, the
			// whole text must be a number within int); false when the text does not
			// convert or the handler refuses it.
			bool Run(const TChar* szName, const TChar* szValue) const;

		private:
			void* m_pUser;
			eType m_eType;
			TextHandler m_pText;
			BooleanHandler m_pBoolean;
			IntegerHandler m_pInteger;
		};

		CConfig();
		~CConfig();
		CConfig(const CConfig&) = delete;
		CConfig& operator=(const CConfig&) = delete;

		// Stores the entry under the name, taking ownership of it; an entry of
		// the same name (in any case) is freed and replaced. A null name or entry
		// stores nothing (the entry is freed).
		void RegisterCommand(const TChar* szName, CConfigEntry* pEntry);
		void RegisterCallback(const TChar* szName, void* pUser, TextHandler pHandler);
		void RegisterCallback(const TChar* szName, void* pUser, BooleanHandler pHandler);
		void RegisterCallback(const TChar* szName, void* pUser, IntegerHandler pHandler);

		// False when no command has the name.
		bool RemoveCommand(const TChar* szName);
		void Clear();

		// The entry of the name, or null.
		CConfigEntry* FindCommand(const TChar* szName) const;
		// Runs the handler of the name with a text value; false for an unknown
		// name, a value that does not convert, or a handler that refuses it.
		bool SetEntry(const TChar* szName, const TChar* szValue);

		size_t GetCount() const { return m_Count; }

	private:
		struct tCommand
		{
			TString m_strKeyName; // the lower-cased name
			std::unique_ptr<CConfigEntry> m_pEntry;
		};

		tCommand* Lookup(uint32 uiKey, const TString& strLower) const;

		// CRC-32 key to the commands sharing it (nearly always one).
		std::unordered_map<uint32, std::vector<std::unique_ptr<tCommand>>> m_Commands;
		size_t m_Count;
	};

	// The server variables, kept in the order they were first set.
	class CVarSystem
	{
	public:
		struct CVar
		{
			uint32 m_uiCRC;       // CRC-32 of the lower-cased name
			TString m_strName;    // as first given
			TString m_strValue;
		};

		CVarSystem() {}
		CVarSystem(const CVarSystem&) = delete;
		CVarSystem& operator=(const CVarSystem&) = delete;

		// Replaces the value of an existing name (in any case; the stored name
		// stays as first given) or appends a new variable. Null texts are refused.
		bool Set(const TChar* szName, const TChar* szValue);

		// The variable of the name, or null.
		const CVar* Find(const TChar* szName) const;
		// The first variable set whose key is the CRC, or null.
		const CVar* Find(uint32 uiCRC) const;
		// The value text, or null when there is no such variable.
		const TChar* Get(const TChar* szName) const;
		// Typed reads: false (bOut untouched) when the variable is missing or its
		// value does not read as the type (StringManager::ToBoolean, a base-10
		// number within int, a finite or infinite float).
		bool Get(const TChar* szName, bool& bOut) const;
		bool Get(const TChar* szName, int32& iOut) const;
		bool Get(const TChar* szName, float& fOut) const;

		size_t GetCount() const { return m_Vars.size(); }
		const CVar* GetAt(size_t index) const { return index < m_Vars.size() ? m_Vars[index].get() : nullptr; }

		// u16 count, then per variable in the order they were first set: the
		// LEB128 length of a block holding the name and the value, each as a
		// length-prefixed string. At most 65535 variables are written (the count
		// cannot say more). False when the stream refused a byte.
		bool Serialise(Stream* pStream) const;

		void Clear();

	private:
		CVar* Lookup(uint32 uiKey, const TString& strLower) const;

		std::vector<std::unique_ptr<CVar>> m_Vars;
		// CRC-32 key to the indices of the variables sharing it.
		std::unordered_map<uint32, std::vector<size_t>> m_Index;
	};

	// A named setting with a text value.
	class ConfigVariable
	{
	public:
		explicit ConfigVariable(const TString& strName, const TString& strValue = TString())
			: m_strName(strName), m_strValue(strValue) {}
		virtual ~ConfigVariable() {}
		ConfigVariable(const ConfigVariable&) = delete;
		ConfigVariable& operator=(const ConfigVariable&) = delete;

		const TString& GetName() const { return m_strName; }
		const TString& GetValue() const { return m_strValue; }
		void SetValue(const TString& strValue) { m_strValue = strValue; }

		virtual bool IsElement() const { return false; }

	protected:
		TString m_strName;
		TString m_strValue;
	};

	// A node of the settings tree: variables and child nodes keyed by name
	// (exact names). The node owns its children.
	class ConfigElement : public ConfigVariable
	{
	public:
		explicit ConfigElement(const TString& strName, ConfigElement* pParent = nullptr)
			: ConfigVariable(strName), m_pParent(pParent) {}

		bool IsElement() const override { return true; }
		ConfigElement* GetParent() const { return m_pParent; }

		// The child node of the name, created when there is none; null when a
		// variable already holds the name.
		ConfigElement* AddElement(const TString& strName);
		// Sets (or creates) a variable; null when a node already holds the name.
		ConfigVariable* SetVariable(const TString& strName, const TString& strValue);

		ConfigElement* FindElement(const TString& strName) const;
		ConfigVariable* FindVariable(const TString& strName) const;
		// A variable's value, or the default when it is missing or does not read.
		const TChar* FindString(const TString& strName, const TChar* szDefault) const;
		int32 FindInteger(const TString& strName, int32 iDefault) const;
		bool FindBoolean(const TString& strName, bool bDefault) const;

		size_t GetChildCount() const { return m_Children.size(); }
		// Removes every child.
		void Clear() { m_Children.clear(); }

	private:
		ConfigVariable* FindChild(const TString& strName) const;

		ConfigElement* m_pParent;
		std::map<TString, std::unique_ptr<ConfigVariable>> m_Children;
	};
}
