#pragma once
// What converting script values for one call between a VM and the engine
// may cost. The parts of a value reached more than once (a table held in two
// places, one long string in many slots) are converted once and shared, so
// the conversion costs what the value holds, not what it would hold written
// out; what cannot be shared (the keys of maps) is counted against a budget
// of parts and bytes; and every so many parts the call's time is looked at,
// so that the time limit holds inside a conversion too.
#include <unordered_map>
#include "Engine/TavrinArguments.h"

namespace Tavrin3D
{
	class CValueConversion
	{
	public:
		// The most parts (values, elements, entries) and copied bytes one
		// conversion makes before it is refused.
		static constexpr size_t MAX_PARTS = (size_t)1 << 22;
		static constexpr size_t MAX_BYTES = (size_t)64 << 20;
		// Strings at least this long are shared when met again; a shorter one
		// costs less to copy than to look up.
		static constexpr size_t SHARED_LENGTH = 64;
		// Parts between two looks at the call's time.
		static constexpr size_t CHECK_PARTS = 1024;

		// Whether the call's time is up (the VM then stops the call its own way).
		typedef bool (*TimeUp)(void* pContext);

		CValueConversion(TimeUp pfnTimeUp, void* pContext) : m_pfnTimeUp(pfnTimeUp), m_pContext(pContext) {}
		~CValueConversion();
		CValueConversion(const CValueConversion&) = delete;
		CValueConversion& operator=(const CValueConversion&) = delete;

		// Counts one part and the bytes it copies; false once the conversion
		// is refused (GetRefusal) or its time is up (IsOutOfTime).
		bool Spend(size_t bytes = 0)
		{
			m_Parts++;
			m_Bytes += bytes;
			if (m_Parts > MAX_PARTS || m_Bytes > MAX_BYTES)
				return Refuse();
			if (m_Parts % CHECK_PARTS == 0 && m_pfnTimeUp && m_pfnTimeUp(m_pContext))
				m_bOutOfTime = true;
			return !m_bOutOfTime && !m_szRefusal;
		}
		// Refuses the conversion for the reason (a text that lives on).
		void Refuse(const char* szReason) { m_szRefusal = szReason; }

		// The reason the conversion was refused; null while it is not.
		const char* GetRefusal() const { return m_szRefusal; }
		bool IsOutOfTime() const { return m_bOutOfTime; }
		bool IsStopped() const { return m_szRefusal || m_bOutOfTime; }

		// The engine value made of the VM's part (a table, an array, a long
		// string) met before, with a new reference; null when none was made.
		CArgument* Find(const void* pPart) const
		{
			auto found = m_Made.find(pPart);
			if (found == m_Made.end())
				return nullptr;
			found->second->AddRef();
			return found->second;
		}
		// The engine value is the VM part's for the rest of the conversion.
		void Remember(const void* pPart, CArgument* pArgument);

	private:
		bool Refuse();

		TimeUp m_pfnTimeUp;
		void* m_pContext;
		size_t m_Parts = 0;
		size_t m_Bytes = 0;
		const char* m_szRefusal = nullptr;
		bool m_bOutOfTime = false;
		// Each holds a reference.
		std::unordered_map<const void*, CArgument*> m_Made;
	};
}
