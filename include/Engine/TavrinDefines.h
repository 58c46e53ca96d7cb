#pragma once
// The script constants: named 32-bit integers that every script environment
// sees as globals, in the order they were defined.
#include <vector>
#include "TavrinTypes.h"

namespace Tavrin3D
{
	class Stream;

	class CDefineHandlers
	{
	public:
		struct IntDefine
		{
			TString m_strName;
			uint8 m_bUnsigned;    // 0: read the value as signed
			uint32 m_uiValue;
		};

		// A name defined twice is kept twice: consumers see both, in list order.
		void Define(const TChar* szName, int iValue) { Add(szName, false, (uint32)iValue); }
		void Define(const TChar* szName, unsigned int uiValue) { Add(szName, true, uiValue); }

		// Defines every member of the `enum` declarations of a C header as a
		// signed constant. A parse error is logged as "fileName(line): message"
		// and ends the parse; what was defined before it stays.
		void Process(Stream* pStream, const TChar* szFileName);

		const std::vector<IntDefine>& GetDefines() const { return m_Defines; }
		size_t GetCount() const { return m_Defines.size(); }
		// Forgets every constant defined after the first `count`.
		void Truncate(size_t count)
		{
			if (count < m_Defines.size())
				m_Defines.resize(count);
		}

	private:
		void Add(const TChar* szName, bool bUnsigned, uint32 uiValue)
		{
			if (szName)
				m_Defines.push_back(IntDefine{szName, (uint8)(bUnsigned ? 1 : 0), uiValue});
		}

		std::vector<IntDefine> m_Defines;
	};
}
