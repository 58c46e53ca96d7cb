/*
 * Runs native script functions and gives them a CNativeState through which they read typed
 * arguments and set a return value or an error. ScriptFunction::Call picks the plain native, or
 * else the module native through the hook set by SetModuleNativeCaller. If a native fails without
 * setting its own error, Call moves the thread-wide g_szError text into the state. Each Check
 * method fetches argument n, tests its type, and either converts it or records an 'Expected ...
 * for argument n+1' error and returns false or null. CReusableList keeps, per position, a value it
 * lent there as a spare when the list held its only count.
 */
#include <cmath>
#include <cstdio>
#include <cstring>
#include "Engine/TavrinNative.h"
#include "Engine/TavrinScriptLimits.h"
#include "Engine/TavrinString.h"

namespace Tavrin3D
{
	namespace
	{
		// This hook is shared by every ScriptFunction. While it is null, a function holding only a
		// module native cannot be called.
		ModuleNativeCaller g_pfnModuleNativeCaller = nullptr;

		// The number to float of a vector component (tags 4, 5, 15, 16 only).
		bool ReadComponent(CArgument* pArgument, float& fValue)
		{
			// A null or non-number argument fails; otherwise the result of ToNumber decides.
			return pArgument && pArgument->IsNumber() && pArgument->ToNumber(fValue);
		}

		// An array of exactly `count` numbers into floats.
		bool ReadComponents(CArgument* pArgument, float* pfValues, size_t count)
		{
			// pArgument must not be null here; the Check callers test it first. A wrong count
			// fails, so a three-element array is no Vector2D.
			if (!pArgument->IsArray())
				return false;
			CArgumentArray* pArray = static_cast<CArgumentArray*>(pArgument);
			if (pArray->GetCount() != count)
				return false;
			for (size_t i = 0; i < count; i++)
			{
				if (!ReadComponent(pArray->Get(i), pfValues[i]))
					return false;
			}
			return true;
		}
	}

	void ScriptFunction::SetModuleNativeCaller(ModuleNativeCaller pfnCaller)
	{
		g_pfnModuleNativeCaller = pfnCaller;
	}

	bool ScriptFunction::Call(CNativeState* pState, int argc, void* pUser) const
	{
		// A plain native wins when both are set. The module native is used only when the caller
		// hook is also set.
		bool bModule = !m_pfnNative && m_pfnModuleNative && g_pfnModuleNativeCaller;
		if (!m_pfnNative && !bModule)
		{
			TChar szText[CNativeState::ERROR_SIZE];
			// A null name prints as empty, giving 'Cannot call '.
			snprintf(szText, sizeof(szText), "Cannot call %s", m_szName ? m_szName : "");
			pState->SetErrorText(szText);
			return false;
		}

		// The thread's last-error text belongs to the caller. It is put aside while
		// the native runs, so that a native failing through SetError can be told
		// apart, and given back afterwards, so that a nested call never wipes it.
		TChar szSaved[sizeof(g_szError)];
		bool bSaved = g_szError[0] != '\0';
		if (bSaved)
		{
			_strlcpy(szSaved, g_szError, sizeof(szSaved));
			g_szError[0] = '\0';
		}

		bool bResult = bModule ? g_pfnModuleNativeCaller(m_pfnModuleNative, pState, argc, pUser)
							   : m_pfnNative(pState, argc, pUser);

		// An error the native set on pState is kept. The thread text is copied only when the
		// native failed, set nothing on pState, and left text in g_szError.
		if (!bResult && !pState->HasError() && g_szError[0] != '\0')
			pState->SetErrorText(g_szError);
		// This restores the caller's text, or clears whatever the native left, so the thread text
		// after the call is as it was before.
		if (bSaved)
			_strlcpy(g_szError, szSaved, sizeof(g_szError));
		else
			g_szError[0] = '\0';
		return bResult;
	}

	// CReusableList

	template<class TList>
	CReusableList<TList>::~CReusableList()
	{
		// The loop runs to m_Others.size() inclusive, one position more than m_Others has entries.
		// It releases every spare still kept.
		for (size_t position = 0; position <= m_Others.size(); position++)
		{
			for (CArgument* pSpare : Position(position).m_rgpSpares)
			{
				if (pSpare)
					pSpare->Release();
			}
		}
	}

	template<class TList>
	void CReusableList<TList>::Empty()
	{
		// The tag of each kind of lent value, in the order of the kinds.
		static const eArgumentType s_rgLentTypes[LENT_KINDS] = {ARGUMENT_INTEGER, ARGUMENT_FLOAT, ARGUMENT_DOUBLE,
			ARGUMENT_STRING, ARGUMENT_VECTOR2D, ARGUMENT_VECTOR3D, ARGUMENT_MATRIX4X4};
		// Values are popped from the back, so position is the index each value had in the list.
		while (!this->m_Arguments.empty())
		{
			size_t position = this->m_Arguments.size() - 1;
			CArgument* pArgument = this->m_Arguments.back();
			this->m_Arguments.pop_back();
			// The list's count of the value lent here becomes the spare's again,
			// unless it is another value (of the same address, maybe) or someone
			// else holds it.
			if (position < m_LentEnd)
			{
				tPosition& slot = Position(position);
				CArgument*& pSpare = slot.m_rgpSpares[slot.m_Kind];
				// All four tests must hold: the very pointer lent, no spare already in that kind's
				// slot, the kind's tag, and a count of one. An unshared integer lent at position 2
				// thus becomes position 2's integer spare instead of being released.
				if (slot.m_pLent == pArgument && !pSpare && pArgument->GetType() == s_rgLentTypes[slot.m_Kind]
					&& pArgument->GetRefCount() == 1)
				{
					pSpare = pArgument;
					continue;
				}
			}
			pArgument->Release();
		}
		// What was lent at positions the list no longer reached (moved
		// elsewhere) is forgotten: that address may hold another value later.
		for (size_t i = 0; i < m_LentEnd; i++)
			Position(i).m_pLent = nullptr;
		// With m_LentEnd at 0, no position counts as lent until values are lent again.
		m_LentEnd = 0;
	}

	// These explicit instantiations are needed because the member templates are defined in this
	// file. Only these two list types get them.
	template class CReusableList<CArgumentArray>;
	template class CReusableList<CReturnValue>;

	// CNativeState

	CNativeState::CNativeState()
		: m_pScripting(nullptr), m_pResource(nullptr), m_pCaller(nullptr), m_pArguments(nullptr), m_ReturnValue(1), m_bError(0),
		  m_pLentThis(nullptr)
	{
		m_szError[0] = '\0';
	}

	CNativeState::CNativeState(CScripting* pScripting, CResource* pResource, CArgumentArray* pArguments,
		CBaseObject* pThis)
		: m_pScripting(pScripting), m_pResource(pResource), m_pCaller(nullptr), m_pArguments(pArguments), m_ReturnValue(1),
		  m_bError(0),
		  m_pThis(pThis), m_pLentThis(nullptr)
	{
		m_szError[0] = '\0';
	}

	CNativeState::~CNativeState()
	{
		m_ReturnValue.Clear();
	}

	// Return values, the error flag and text, and both 'this' pointers are emptied. The scripting,
	// resource, caller and arguments stay, so the state can serve another call.
	void CNativeState::Reset()
	{
		m_ReturnValue.Empty();
		m_bError = 0;
		m_szError[0] = '\0';
		m_pThis = nullptr;
		m_pLentThis = nullptr;
	}

	bool CNativeState::ErrorV(const TChar* szFormat, va_list args)
	{
		// Formatted aside first: the arguments may point into the current text.
		TChar szText[4096];
		// Text longer than 4095 characters is cut, then cut again to the size of m_szError.
		vsnprintf(szText, sizeof(szText), szFormat, args);
		_strlcpy(m_szError, szText, sizeof(m_szError));
		m_bError = 1;
		// Returning false lets a native write 'return pState->Error(...)', as TypeError does.
		return false;
	}

	bool CNativeState::Error(const TChar* szFormat, ...)
	{
		va_list args;
		va_start(args, szFormat);
		ErrorV(szFormat, args);
		va_end(args);
		return false;
	}

	bool CNativeState::CheckNestedCall()
	{
		if (CScriptCallDepth::HasRoom())
			return true;
		// The limit text is passed through '%s', so a percent sign in it prints as is instead of
		// being read as a format.
		return Error("%s", ScriptLimits::NESTED_CALLS_ERROR);
	}

	void CNativeState::SetErrorText(const TChar* szText)
	{
		// Copying m_szError onto itself is skipped, and a null text sets an empty one. Unlike
		// Error, this leaves m_bError as it is.
		if (szText != m_szError)
			_strlcpy(m_szError, szText ? szText : "", sizeof(m_szError));
	}

	bool CNativeState::TypeError(const TChar* szWord, size_t n)
	{
		// n is zero-based but printed one-based: n of 0 gives 'Expected string for argument 1'.
		return Error("Expected %s for argument %d", szWord, static_cast<int>(n + 1));
	}

	bool CNativeState::CheckThisClass(CBaseObject* pThis, ReflectedClass* pThisClass, ReflectedClass* pClass,
		CBaseObject** ppOut)
	{
		// *ppOut is cleared first, so it is null on every failing path.
		if (ppOut)
			*ppOut = nullptr;
		if (!pThis)
			return Error("'this' is null");
		if (!pThisClass)
			TASSERT_TEXT("pInstanceClass");
		// A null pClass accepts any 'this'. On success against a real class, the pair and the
		// current registry generation are stored in the class-check slot; ReflectedClass raises
		// that generation whenever a class is made or destroyed.
		if (!pClass || (pThisClass && pThisClass->IsA(pClass)))
		{
			if (pClass)
				ClassCheckSlot(pThisClass, pClass) = {pThisClass, pClass, ReflectedClass::GetRegistryGeneration()};
			if (ppOut)
				*ppOut = pThis;
			return true;
		}
		return Error("%s expected for 'this'", pClass->GetName() ? pClass->GetName() : "");
	}

	bool CNativeState::CheckBoolean(size_t n, bool& bValue)
	{
		CArgument* pArgument = GetArgument(n);
		if (!pArgument || !pArgument->IsBoolean())
			return TypeError("boolean", n);
		bValue = pArgument->ToBoolean();
		return true;
	}

	bool CNativeState::CheckNumber(size_t n, int32& iValue)
	{
		CArgument* pArgument = GetArgument(n);
		if (!pArgument || !pArgument->IsNumber())
			return TypeError("integer", n);
		// The type test only admits numbers. Range and conversion are left to ToNumber, whose
		// result is returned.
		return pArgument->ToNumber(iValue);
	}

	bool CNativeState::CheckNumber(size_t n, uint32& uiValue)
	{
		CArgument* pArgument = GetArgument(n);
		if (!pArgument || !pArgument->IsNumber())
			return TypeError("integer", n);
		return pArgument->ToNumber(uiValue);
	}

	bool CNativeState::CheckNumber(size_t n, int64& iValue)
	{
		CArgument* pArgument = GetArgument(n);
		if (!pArgument || !pArgument->IsNumber())
			return TypeError("integer", n);
		return pArgument->ToNumber(iValue);
	}

	bool CNativeState::CheckNumber(size_t n, uint64& uiValue)
	{
		CArgument* pArgument = GetArgument(n);
		if (!pArgument || !pArgument->IsNumber())
			return TypeError("integer", n);
		return pArgument->ToNumber(uiValue);
	}

	bool CNativeState::CheckNumber(size_t n, uint8& ucValue)
	{
		CArgument* pArgument = GetArgument(n);
		if (!pArgument || !pArgument->IsNumber())
			return TypeError("integer", n);
		eArgumentType eType = pArgument->GetType();
		if (eType == ARGUMENT_FLOAT || eType == ARGUMENT_DOUBLE)
		{
			// Truncated toward zero and held within the byte's bounds, as every
			// floating-point to integer conversion.
			double dValue = 0.0;
			pArgument->ToNumber(dValue);
			// NaN and anything at or below 0 give 0, and 255.0 or more gives 255. So 300.7 becomes
			// 255 and 12.9 becomes 12.
			if (std::isnan(dValue) || dValue <= 0.0)
				ucValue = 0;
			else if (dValue >= 255.0)
				ucValue = 255;
			else
				ucValue = static_cast<uint8>(dValue);
			return true;
		}
		uint32 uiValue = 0;
		pArgument->ToNumber(uiValue);
		// Integers keep only their low 8 bits, so a uint32 of 300 becomes 44.
		ucValue = static_cast<uint8>(uiValue);
		return true;
	}

	bool CNativeState::CheckNumber(size_t n, float& fValue)
	{
		CArgument* pArgument = GetArgument(n);
		if (!pArgument || !pArgument->IsNumber())
			return TypeError("number", n);
		return pArgument->ToNumber(fValue);
	}

	bool CNativeState::CheckNumber(size_t n, double& dValue)
	{
		CArgument* pArgument = GetArgument(n);
		if (!pArgument || !pArgument->IsNumber())
			return TypeError("number", n);
		return pArgument->ToNumber(dValue);
	}

	const TChar* CNativeState::CheckString(size_t n, size_t* pLength)
	{
		CArgument* pArgument = GetArgument(n);
		if (!pArgument || !pArgument->IsString())
		{
			// Failure records the type error and returns null; pLength is handed on to ToString.
			TypeError("string", n);
			return nullptr;
		}
		return pArgument->ToString(pLength);
	}

	bool CNativeState::CheckVector2D(size_t n, CVector2D& vec)
	{
		CArgument* pArgument = GetArgument(n);
		if (pArgument)
		{
			// A real Vector2D is taken as it is. Otherwise an array of exactly two numbers is
			// accepted too.
			if (pArgument->IsVector2D())
				return pArgument->ToVector2D(vec);
			float rgfValues[2];
			if (ReadComponents(pArgument, rgfValues, 2))
			{
				vec = CVector2D(rgfValues[0], rgfValues[1]);
				return true;
			}
		}
		return TypeError("Vector2D", n);
	}

	bool CNativeState::CheckVector3D(size_t n, CVector3D& vec)
	{
		CArgument* pArgument = GetArgument(n);
		if (pArgument)
		{
			if (pArgument->IsVector3D())
				return pArgument->ToVector3D(vec);
			float rgfValues[3];
			if (ReadComponents(pArgument, rgfValues, 3))
			{
				vec = CVector3D(rgfValues[0], rgfValues[1], rgfValues[2]);
				return true;
			}
		}
		return TypeError("Vector3D", n);
	}

	bool CNativeState::CheckMatrix4x4(size_t n, CMatrix4x4& mat)
	{
		CArgument* pArgument = GetArgument(n);
		if (!pArgument || !pArgument->IsMatrix4x4())
			return TypeError("Matrix4x4", n);
		return pArgument->ToMatrix4x4(mat);
	}

	bool CNativeState::CheckClass(ReflectedClass* pClass, size_t n, bool bOptional, CBaseObject** ppOut)
	{
		if (ppOut)
			*ppOut = nullptr;
		CArgument* pArgument = GetArgument(n);
		if (pArgument)
		{
			// With bOptional, null or undefined succeeds with *ppOut left null, so callers must
			// test the pointer.
			if (bOptional && (pArgument->IsNull() || pArgument->IsUndefined()))
				return true;
			// An object argument holding nothing is no object of the class.
			CBaseObject* pObject = pArgument->IsObject() ? pArgument->ToObject(pClass) : nullptr;
			if (pObject)
			{
				if (ppOut)
					*ppOut = pObject;
				return true;
			}
		}
		// The error names the class, or 'Instance' when there is no class or it has no name.
		return TypeError(pClass && pClass->GetName() ? pClass->GetName() : "Instance", n);
	}

	CBaseObject* CNativeState::CheckReferenceable(size_t n)
	{
		CArgument* pArgument = GetArgument(n);
		CBaseObject* pObject = pArgument && pArgument->IsObject() ? pArgument->ToObject() : nullptr;
		if (!pObject)
			TypeError("Instance", n);
		return pObject;
	}

	CFunction* CNativeState::CheckFunction(size_t n)
	{
		CArgument* pArgument = GetArgument(n);
		CFunction* pFunction = pArgument && pArgument->IsFunction() ? pArgument->ToFunction() : nullptr;
		if (!pFunction)
			TypeError("Function", n);
		return pFunction;
	}

	Stream* CNativeState::CheckStream(size_t n)
	{
		// The class comes from the global namespace, where NewClass records a class named
		// 'Stream'.
		ReflectedClass* pStreamClass = m_pScripting ? m_pScripting->m_Global.m_pStreamClass : nullptr;
		if (!pStreamClass)
		{
			TASSERT_TEXT("m_pScripting->m_Global.m_pStreamClass");
			TypeError("Stream", n);
			return nullptr;
		}
		CBaseObject* pObject = nullptr;
		if (!CheckClass(pStreamClass, n, false, &pObject))
			return nullptr;
		// Passing the class check is not enough here; the dynamic_cast decides whether the object
		// really is a CScriptStream.
		CScriptStream* pScriptStream = dynamic_cast<CScriptStream*>(pObject);
		if (!pScriptStream)
		{
			TypeError("Stream", n);
			return nullptr;
		}
		// A script stream that holds no stream reports 'Stream closed' rather than a type error.
		if (!pScriptStream->m_Value)
		{
			Error("Stream closed");
			return nullptr;
		}
		return pScriptStream->m_Value.Get();
	}

	void CNativeState::ReturnStream(Stream* pStream)
	{
		CScriptStream* pScriptStream = new CScriptStream(pStream);
		// Without scripting or a Stream class, the object is still made, with a null reflected
		// class.
		pScriptStream->SetReflectedClass(m_pScripting ? m_pScripting->m_Global.m_pStreamClass : nullptr);
		m_ReturnValue.AddObject(pScriptStream);
		pScriptStream->Release();
	}
}
