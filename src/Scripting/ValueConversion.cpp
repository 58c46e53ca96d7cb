// The cost of one conversion of script values (see ValueConversion.h).
#include "Scripting/ValueConversion.h"

namespace Tavrin3D
{
	namespace
	{
		// Only the first refusal's text is kept, and the part count decides which limit it names.
		const char* const g_szTooManyParts = "value is too large to convert (more than 4194304 parts)";
		const char* const g_szTooManyBytes = "value is too large to convert (more than 64 MiB)";
		static_assert(CValueConversion::MAX_PARTS == 4194304 && CValueConversion::MAX_BYTES == (size_t)64 << 20,
			"the refusals name the limits");
	}

	CValueConversion::~CValueConversion()
	{
		for (auto& made : m_Made)
			made.second->Release();
	}

	void CValueConversion::Remember(const void* pPart, CArgument* pArgument)
	{
		// A part already in the map keeps its first argument, and only a new entry takes a
		// reference, so each entry holds one reference, which the destructor releases.
		auto inserted = m_Made.emplace(pPart, pArgument);
		if (inserted.second)
			pArgument->AddRef();
	}

	bool CValueConversion::Refuse()
	{
		if (!m_szRefusal)
			m_szRefusal = m_Parts > MAX_PARTS ? g_szTooManyParts : g_szTooManyBytes;
		return false;
	}
}
