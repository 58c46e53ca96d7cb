#pragma once
// The argument list and call state of a native called from a script, kept per
// nesting level and reused from call to call, so a call with plain numbers and
// strings allocates no list, state or argument value of its own. Each script
// host keeps one stack of frames.
#include <memory>
#include <vector>
#include "Engine/TavrinNative.h"
#include "Engine/TavrinScriptValues.h"

namespace Tavrin3D
{
	class tNativeCallFrame
	{
	public:
		tNativeCallFrame() : m_Arguments(8) {}
		tNativeCallFrame(const tNativeCallFrame&) = delete;
		tNativeCallFrame& operator=(const tNativeCallFrame&) = delete;

		// Append a plain value to the call's arguments, lent from the frame's
		// spare values of the position.
		void AddInteger(int32 iValue) { m_Arguments.LendInteger(iValue); }
		void AddFloat(float fValue) { m_Arguments.LendFloat(fValue); }
		void AddDouble(double dValue) { m_Arguments.LendDouble(dValue); }
		void AddString(const TChar* pText, size_t length) { m_Arguments.LendString(pText, length); }

		// Empties the list and the state: lent values that the native kept no
		// reference to (nor moved elsewhere) come back, the rest are let go.
		void Empty()
		{
			m_State.Reset();
			m_State.SetArguments(nullptr);
			m_Arguments.Empty();
		}

		CCallArguments m_Arguments;
		CNativeState m_State;
		// 'this' of a call on a script's vector or matrix value.
		CValueThis m_ValueThis;
		// A call into the VM that the native made was refused as nested too deep.
		bool m_bNestedRefused = false;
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
