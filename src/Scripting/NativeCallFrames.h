#pragma once
// The argument list and call state of a native called from a script, kept per
// nesting level and reused from call to call, so a call with plain numbers and
// strings allocates no list, state or argument value of its own. Each script
// host keeps one stack of frames.
#include <memory>
#include <vector>
#include "Engine/TavrinNative.h"

namespace Tavrin3D
{
	// A call's argument list that gives its last elements back with their counts.
	class CNativeCallArguments : public CArgumentArray
	{
	public:
		explicit CNativeCallArguments(size_t reserve) : CArgumentArray(reserve) {}
		// The last element with the list's count, now the caller's.
		CArgument* TakeLast()
		{
			CArgument* pArgument = m_Arguments.back();
			m_Arguments.pop_back();
			return pArgument;
		}
	};

	class tNativeCallFrame
	{
	public:
		tNativeCallFrame() : m_Arguments(8) {}
		tNativeCallFrame(const tNativeCallFrame&) = delete;
		tNativeCallFrame& operator=(const tNativeCallFrame&) = delete;

		// Append a plain value to the call's arguments. A spare value of the
		// position is lent to the list with the frame's own count (no count is
		// taken or dropped, which costs as much as the rest of the call); it
		// comes back when the call ends if nothing else holds it then.
		void AddInteger(int32 iValue) { Lend(m_Integers, ARGUMENT_INTEGER)->SetValue(iValue); }
		void AddFloat(float fValue) { Lend(m_Floats, ARGUMENT_FLOAT)->SetValue(fValue); }
		void AddDouble(double dValue) { Lend(m_Doubles, ARGUMENT_DOUBLE)->SetValue(dValue); }
		void AddString(const TChar* pText, size_t length) { Lend(m_Strings, ARGUMENT_STRING)->SetString(pText, length); }

		// Empties the list and the state: lent values that the native kept no
		// reference to (nor moved elsewhere) come back, the rest are let go.
		void Empty()
		{
			m_State.Reset();
			m_State.SetArguments(nullptr);
			while (m_Arguments.GetCount())
			{
				size_t position = m_Arguments.GetCount() - 1;
				CArgument* pArgument = m_Arguments.TakeLast();
				tLent* pLent = position < m_Lent.size() ? &m_Lent[position] : nullptr;
				if (!pLent || pLent->m_pArgument != pArgument || pArgument->GetRefCount() != 1 || !GiveBack(*pLent, position))
					pArgument->Release();
				if (pLent)
					pLent->m_pArgument = nullptr;
			}
		}

		CNativeCallArguments m_Arguments;
		CNativeState m_State;
		// A call into the VM that the native made was refused as nested too deep.
		bool m_bNestedRefused = false;

	private:
		struct tLent
		{
			CArgument* m_pArgument;
			uint8 m_Type;
		};

		template<class T>
		T* Lend(std::vector<Strong<T>>& spares, uint8 type)
		{
			size_t position = m_Arguments.GetCount();
			if (spares.size() <= position)
				spares.resize(position + 1);
			T* pValue = spares[position] ? spares[position].Detach() : new T();
			if (m_Lent.size() <= position)
				m_Lent.resize(position + 1, tLent{nullptr, 0});
			m_Lent[position] = tLent{pValue, type};
			m_Arguments.AddAndOwn(pValue);
			return pValue;
		}

		// Takes the list's count of a lent value as the frame's again.
		bool GiveBack(const tLent& lent, size_t position)
		{
			switch (lent.m_Type)
			{
			case ARGUMENT_INTEGER: return Return(m_Integers, static_cast<CArgumentInteger*>(lent.m_pArgument), position);
			case ARGUMENT_FLOAT: return Return(m_Floats, static_cast<CArgumentFloat*>(lent.m_pArgument), position);
			case ARGUMENT_DOUBLE: return Return(m_Doubles, static_cast<CArgumentDouble*>(lent.m_pArgument), position);
			case ARGUMENT_STRING: return Return(m_Strings, static_cast<CArgumentString*>(lent.m_pArgument), position);
			default: return false;
			}
		}

		template<class T>
		static bool Return(std::vector<Strong<T>>& spares, T* pValue, size_t position)
		{
			if (spares[position])
				return false;
			spares[position] = Strong<T>::Adopt(pValue);
			return true;
		}

		// The values of each kind per position, held while not lent.
		std::vector<Strong<CArgumentInteger>> m_Integers;
		std::vector<Strong<CArgumentFloat>> m_Floats;
		std::vector<Strong<CArgumentDouble>> m_Doubles;
		std::vector<Strong<CArgumentString>> m_Strings;
		// What was lent at each position of the current call (null: nothing);
		// kept at its size from call to call.
		std::vector<tLent> m_Lent;
	};

	class CNativeCallFrames
	{
	public:
		tNativeCallFrame* Enter()
		{
			if (m_Depth == m_Frames.size())
				m_Frames.emplace_back(new tNativeCallFrame());
			tNativeCallFrame* pFrame = m_Frames[m_Depth++].get();
			pFrame->m_bNestedRefused = false;
			return pFrame;
		}

		// Empties the innermost frame and leaves it.
		void Leave() { m_Frames[--m_Depth]->Empty(); }

		// The frame of the innermost native call under way, or null.
		tNativeCallFrame* Innermost() const { return m_Depth ? m_Frames[m_Depth - 1].get() : nullptr; }

	private:
		std::vector<std::unique_ptr<tNativeCallFrame>> m_Frames;
		size_t m_Depth = 0;
	};

	// One native call's frame, left (and emptied) when the scope ends, whatever happens.
	class CNativeCallScope
	{
	public:
		explicit CNativeCallScope(CNativeCallFrames& frames) : m_Frames(frames), m_pFrame(frames.Enter()) {}
		~CNativeCallScope() { m_Frames.Leave(); }
		CNativeCallScope(const CNativeCallScope&) = delete;
		CNativeCallScope& operator=(const CNativeCallScope&) = delete;
		tNativeCallFrame& operator*() const { return *m_pFrame; }
		tNativeCallFrame* operator->() const { return m_pFrame; }

	private:
		CNativeCallFrames& m_Frames;
		tNativeCallFrame* m_pFrame;
	};
}
