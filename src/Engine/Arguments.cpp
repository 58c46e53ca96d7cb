/*
 * Manages the engine's argument values: allocation, type names, numeric conversion, copying and
 * the container types. Small argument objects come from a per-thread free list of fixed-size
 * blocks. Every block, string buffer and byte buffer is counted in a process-wide total with a
 * resettable peak. Arrays and maps each own one reference to every element and release it on
 * removal, replacement or clear. Cloning copies deeply through one shared table, so a part held in
 * several places is copied once and the copy is shared the same way.
 */
#include <cmath>
#include <atomic>
#include <cstring>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include "Engine/TavrinArguments.h"
#include "Engine/TavrinNative.h"

namespace Tavrin3D
{
	namespace
	{
#if defined(__SANITIZE_ADDRESS__)
		// Under AddressSanitizer every value goes to the heap, so a use after
		// release is caught.
		enum { POOLED_SIZE = 0 };
#else
		// Requests up to this many bytes all get a block of exactly this size, so any kept block
		// can serve any small argument type; larger requests go straight to _TAlloc.
		enum { POOLED_SIZE = 80 };
#endif
		// The most blocks one thread keeps; with 80-byte blocks a thread holds at most 4096 × 80 =
		// 327,680 idle bytes.
		enum { MAX_FREE = 4096 };

		// The bytes argument values hold (their blocks, kept ones included, and
		// their texts and buffers) over every thread, and the most since the
		// last look at it.
		std::atomic<int64> g_HeldBytes{0};
		std::atomic<int64> g_PeakHeldBytes{0};

		// Blocks kept on a free list stay counted, so the total includes idle pooled memory: a
		// pooled block is only subtracted when the free list's destructor or an overflowing delete
		// gives it back to _TFree.
		void Hold(size_t bytes)
		{
			int64 held = g_HeldBytes.fetch_add((int64)bytes, std::memory_order_relaxed) + (int64)bytes;
			if (held > g_PeakHeldBytes.load(std::memory_order_relaxed))
				g_PeakHeldBytes.store(held, std::memory_order_relaxed);
		}

		void LetGo(size_t bytes)
		{
			g_HeldBytes.fetch_sub((int64)bytes, std::memory_order_relaxed);
		}

		// Blocks of POOLED_SIZE bytes released by this thread, kept for reuse.
		struct tFreeList
		{
			// A kept block's first bytes are reused as the link to the next one, so a pooled block
			// must be at least pointer-sized.
			struct tBlock { tBlock* m_pNext; };
			tBlock* m_pHead = nullptr;
			size_t m_Count = 0;

			// Runs at thread exit and returns every kept block to _TFree, taking each out of the
			// held total.
			~tFreeList()
			{
				while (m_pHead)
				{
					tBlock* pNext = m_pHead->m_pNext;
					_TFree(m_pHead);
					LetGo(POOLED_SIZE);
					m_pHead = pNext;
				}
			}
		};
		// Per thread, so no locking is needed; a block deleted on another thread joins that
		// thread's list.
		thread_local tFreeList t_FreeArguments;
	}

	// A reused block was counted by Hold when first allocated, so taking it from the list adds
	// nothing. A 48-byte request with no kept block gets a full 80-byte block and Hold(80).
	void* CArgument::operator new(size_t size)
	{
		if (size <= (size_t)POOLED_SIZE)
		{
			tFreeList& list = t_FreeArguments;
			if (list.m_pHead)
			{
				tFreeList::tBlock* pBlock = list.m_pHead;
				list.m_pHead = pBlock->m_pNext;
				list.m_Count--;
				return pBlock;
			}
			Hold(POOLED_SIZE);
			return _TAlloc(POOLED_SIZE);
		}
		Hold(size);
		return _TAlloc(size);
	}

	// The size must be the one given to new: both the pooling choice and the amount passed to
	// LetGo come from it. Under AddressSanitizer POOLED_SIZE is 0, so every size takes the
	// LetGo(size) path, matching its Hold(size).
	void CArgument::operator delete(void* p, size_t size)
	{
		if (!p)
			return;
		tFreeList& list = t_FreeArguments;
		if (size <= (size_t)POOLED_SIZE && list.m_Count < MAX_FREE)
		{
			tFreeList::tBlock* pBlock = static_cast<tFreeList::tBlock*>(p);
			pBlock->m_pNext = list.m_pHead;
			list.m_pHead = pBlock;
			list.m_Count++;
			return;
		}
		// Subtracts what Hold added for this block: POOLED_SIZE for a pooled size, the exact size
		// otherwise.
		LetGo(size <= (size_t)POOLED_SIZE ? (size_t)POOLED_SIZE : size);
		_TFree(p);
	}

	uint64 CArgument::GetHeldBytes()
	{
		int64 held = g_HeldBytes.load(std::memory_order_relaxed);
		// A negative total reads as 0.
		return held > 0 ? (uint64)held : 0;
	}

	uint64 CArgument::TakePeakHeldBytes()
	{
		// Returns the highest total since the last call and restarts the peak from the current
		// total. Held bytes going 100, 500, 200 make this return 500 and leave the peak at 200.
		int64 peak = g_PeakHeldBytes.exchange(g_HeldBytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
		return peak > 0 ? (uint64)peak : 0;
	}

	// Indexed by the type value, so entries follow the order of the ARGUMENT_ values.
	const TChar* const g_rgpszArgumentTypes[ARGUMENT_TYPE_COUNT] = {
		"ARGUMENT_NIL", "ARGUMENT_BOOLEAN", "ARGUMENT_STRING", "ARGUMENT_TABLE", "ARGUMENT_INTEGER",
		"ARGUMENT_FLOAT", "ARGUMENT_NETOBJECT", "ARGUMENT_OBJECT", "ARGUMENT_VECTOR2D", "ARGUMENT_VECTOR3D",
		"ARGUMENT_VECTOR4D", "ARGUMENT_MATRIX4X4", "ARGUMENT_UNDEFINED", "ARGUMENT_LUAREF", "ARGUMENT_JSVALUE",
		"ARGUMENT_LONGINTEGER", "ARGUMENT_DOUBLE", "ARGUMENT_ARRAY", "ARGUMENT_MAP", "ARGUMENT_FUNCTION",
		"ARGUMENT_SQREF", "ARGUMENT_BYTES",
	};

	// Words for users: integer and long integer both read "integer", float and double both
	// "number", so the word does not tell the width.
	const TChar* const g_rgpszArgumentTypeNames[ARGUMENT_TYPE_COUNT] = {
		"null", "boolean", "string", "table", "integer",
		"number", "element", "instance", "Vector2D", "Vector3D",
		"Vector4D", "Matrix4x4", "undefined", "luaref", "jsvalue",
		"integer", "number", "array", "map", "function",
		"sqref", "bytes",
	};

	const TChar* GetArgumentTypeName(uint32 type)
	{
		return type < ARGUMENT_TYPE_COUNT ? g_rgpszArgumentTypes[type] : "unknown";
	}

	const TChar* GetArgumentTypeWord(uint32 type)
	{
		return type < ARGUMENT_TYPE_COUNT ? g_rgpszArgumentTypeNames[type] : "unknown";
	}

	// Wraps this object in an object argument; AddObject uses it.
	CArgument* CBaseObject::CreateArgument()
	{
		return new CArgumentObject(this);
	}

	namespace
	{
		// Truncates toward zero; out-of-range values stop at the bounds and NaN gives 0
		// (a plain cast of such values has no defined result).
		template<class TInt>
		TInt SaturateToInteger(double dValue)
		{
			typedef std::numeric_limits<TInt> tLimits;
			if (std::isnan(dValue))
				return 0;
			// For unsigned types the lower bound is 0, so every negative value, -0.5 included,
			// gives 0.
			if (dValue <= static_cast<double>(tLimits::min()))
				return tLimits::min();
			// The bound rounds up to a power of two for 64-bit targets, so every value
			// below it fits.
			if (dValue >= static_cast<double>(tLimits::max()))
				return tLimits::max();
			// Truncates: 2.9 gives 2 and -2.9 gives -2.
			return static_cast<TInt>(dValue);
		}

		template<class T>
		T FromInteger(int64 iValue)
		{
			// Integers wrap rather than saturate: -1 to uint32 gives 4294967295, and 5,000,000,000
			// to int32 gives 705,032,704.
			if constexpr (std::is_floating_point<T>::value)
				return static_cast<T>(iValue);
			else
				return static_cast<T>(static_cast<uint64>(iValue)); // sign-extended, then the low bits
		}

		template<class T>
		T FromFloating(double dValue)
		{
			if constexpr (std::is_floating_point<T>::value)
				return static_cast<T>(dValue);
			else
				return SaturateToInteger<T>(dValue);
		}

		// Integer sources wrap and floating sources saturate. Any other type returns false and
		// leaves out unchanged, which is what the ToNumber methods return once their assertion is
		// compiled out.
		template<class T>
		bool ConvertNumber(const CArgument* pArgument, T& out)
		{
			switch (pArgument->GetType())
			{
			case ARGUMENT_INTEGER:
				out = FromInteger<T>(static_cast<const CArgumentInteger*>(pArgument)->GetValue());
				return true;
			case ARGUMENT_LONGINTEGER:
				out = FromInteger<T>(static_cast<const CArgumentLongInteger*>(pArgument)->GetValue());
				return true;
			case ARGUMENT_FLOAT:
				out = FromFloating<T>(static_cast<const CArgumentFloat*>(pArgument)->GetValue());
				return true;
			case ARGUMENT_DOUBLE:
				out = FromFloating<T>(static_cast<const CArgumentDouble*>(pArgument)->GetValue());
				return true;
			default:
				return false;
			}
		}

		// The object's class or any of its bases.
		bool IsClassOrDerived(ReflectedClass* pClass, ReflectedClass* pBase)
		{
			return ReflectedClass::IsClassOrDerived(pClass, pBase);
		}

		CArgument* NewUndefined()
		{
			return CArgument::Create(ARGUMENT_UNDEFINED);
		}

		// The copies made so far in one clone of the parts a value holds more
		// than once (a part referred to elsewhere too): each is copied once and
		// the copy shared in the same places, so a clone costs what the value
		// holds, not what it would hold written out. Not owning.
		typedef tArgumentClones tClones;

		// Declared ahead because cloning containers and their parts call each other.
		CArgument* ClonePart(CArgument* pPart, tClones& clones);

		// An element whose Clone gives null becomes undefined, so the copy keeps the same length
		// and positions.
		CArgumentArray* CloneArray(const CArgumentArray* pArray, const std::vector<CArgument*>& elements, tClones& clones)
		{
			CArgumentArray* pClone = new CArgumentArray(elements.size());
			pClone->SetContext(pArray->GetContext());
			for (CArgument* pElement : elements)
			{
				CArgument* pCopy = ClonePart(pElement, clones);
				pClone->AddAndOwn(pCopy ? pCopy : NewUndefined());
			}
			return pClone;
		}

		// The copy's bucket count starts from the source's entry count, so filling it needs no
		// rehash.
		CArgumentMap* CloneMap(const CArgumentMap* pMap, tClones& clones)
		{
			CArgumentMap* pClone = new CArgumentMap(pMap->GetCount());
			pClone->SetContext(pMap->GetContext());
			for (const auto& entry : *pMap)
			{
				CArgument* pCopy = ClonePart(entry.second, clones);
				pClone->Set(entry.first.data(), entry.first.size(), pCopy ? pCopy : NewUndefined());
			}
			return pClone;
		}

		CArgument* ClonePart(CArgument* pPart, tClones& clones)
		{
			// Only parts with more than one reference are looked up or recorded, since a part held
			// once cannot be met again. A map holding the same array under two keys gets one array
			// copy: the first key records it, and the second finds it and takes another reference.
			bool bShared = pPart->GetRefCount() > 1;
			if (bShared)
			{
				auto found = clones.find(pPart);
				if (found != clones.end())
				{
					found->second->AddRef();
					return found->second;
				}
			}
			CArgument* pCopy;
			// Containers go through CloneWith so nested parts share this clones table; their Clone
			// would start a fresh one and copy a shared part again.
			if (pPart->GetType() == ARGUMENT_ARRAY)
				pCopy = static_cast<CArgumentArray*>(pPart)->CloneWith(clones);
			else if (pPart->GetType() == ARGUMENT_MAP)
				pCopy = static_cast<CArgumentMap*>(pPart)->CloneWith(clones);
			else
				pCopy = pPart->Clone();
			if (bShared && pCopy)
				clones.emplace(pPart, pCopy);
			return pCopy;
		}

		// Copies 1 to 15 bytes, which may overlap, with fixed-size moves the
		// compiler keeps inline (every read before any write): most texts set
		// on a value are this short, and a library call costs more than the copy.
		void CopyShortText(TChar* pDest, const TChar* pSource, size_t length)
		{
			// For 11 bytes the head moves bytes 0–7 and the tail bytes 3–10, writing 3–7 twice
			// with the same values. Under 4 bytes the first, middle and last bytes cover all: 3
			// bytes use 0, 1, 2; 2 bytes use 0, 1, 1; 1 byte uses 0 three times.
			if (length >= 8)
			{
				uint64 head, tail;
				memcpy(&head, pSource, 8);
				memcpy(&tail, pSource + length - 8, 8);
				memcpy(pDest, &head, 8);
				memcpy(pDest + length - 8, &tail, 8);
			}
			else if (length >= 4)
			{
				uint32 head, tail;
				memcpy(&head, pSource, 4);
				memcpy(&tail, pSource + length - 4, 4);
				memcpy(pDest, &head, 4);
				memcpy(pDest + length - 4, &tail, 4);
			}
			else
			{
				TChar first = pSource[0], middle = pSource[length / 2], last = pSource[length - 1];
				pDest[0] = first;
				pDest[length / 2] = middle;
				pDest[length - 1] = last;
			}
		}

		// A copy of `length` bytes followed by a NUL; null when empty.
		TChar* CopyText(const TChar* pText, size_t length)
		{
			// An empty text holds no buffer, so Adopt records length 0 and nothing is counted.
			if (length == 0 || !pText)
				return nullptr;
			TChar* pszCopy = static_cast<TChar*>(_TAlloc(length + 1));
			memcpy(pszCopy, pText, length);
			pszCopy[length] = '\0';
			return pszCopy;
		}
	}

	// CArgument

	namespace
	{
		// The only way to make network object arguments; Create gives null while it is unset.
		CArgument::NetObjectFactory g_pfnNetObjectFactory = nullptr;
	}

	void CArgument::SetNetObjectFactory(NetObjectFactory pfnFactory)
	{
		g_pfnNetObjectFactory = pfnFactory;
	}

	// Types not listed here (table, object, Vector4D and the script reference types) and unknown
	// values give null.
	CArgument* CArgument::Create(uint32 type)
	{
		switch (type)
		{
		case ARGUMENT_NETOBJECT: return g_pfnNetObjectFactory ? g_pfnNetObjectFactory() : nullptr;
		case ARGUMENT_NIL: return new CArgument();
		case ARGUMENT_BOOLEAN: return new CArgumentBoolean();
		case ARGUMENT_STRING: return new CArgumentString();
		case ARGUMENT_INTEGER: return new CArgumentInteger();
		case ARGUMENT_FLOAT: return new CArgumentFloat();
		case ARGUMENT_VECTOR2D: return new CArgumentVector2D();
		case ARGUMENT_VECTOR3D: return new CArgumentVector3D();
		case ARGUMENT_MATRIX4X4: return new CArgumentMatrix4x4();
		case ARGUMENT_UNDEFINED: return new CArgument(ARGUMENT_UNDEFINED);
		case ARGUMENT_LONGINTEGER: return new CArgumentLongInteger();
		case ARGUMENT_DOUBLE: return new CArgumentDouble();
		case ARGUMENT_ARRAY: return new CArgumentArray();
		case ARGUMENT_MAP: return new CArgumentMap();
		case ARGUMENT_FUNCTION: return new CArgumentFunction();
		case ARGUMENT_BYTES: return new CArgumentBytes();
		default: return nullptr;
		}
	}

	// Only nil and undefined copy themselves here; a type that does not override Clone gives null,
	// which containers store as undefined.
	CArgument* CArgument::Clone()
	{
		if (m_eType == ARGUMENT_NIL || m_eType == ARGUMENT_UNDEFINED)
			return new CArgument(m_eType);
		return nullptr;
	}

	// Every ToNumber overload goes through ConvertNumber, so integer sources wrap and floating
	// ones saturate.
	bool CArgument::ToNumber(int32& iValue)
	{
		TASSERT(IsNumber());
		return ConvertNumber(this, iValue);
	}

	bool CArgument::ToNumber(uint32& uiValue)
	{
		TASSERT(IsNumber());
		return ConvertNumber(this, uiValue);
	}

	bool CArgument::ToNumber(int64& iValue)
	{
		TASSERT(IsNumber());
		return ConvertNumber(this, iValue);
	}

	bool CArgument::ToNumber(uint64& uiValue)
	{
		TASSERT(IsNumber());
		return ConvertNumber(this, uiValue);
	}

	bool CArgument::ToNumber(float& fValue)
	{
		TASSERT(IsNumber());
		return ConvertNumber(this, fValue);
	}

	bool CArgument::ToNumber(double& dValue)
	{
		TASSERT(IsNumber());
		return ConvertNumber(this, dValue);
	}

	// A non-boolean also reads as false once the assertion is compiled out, so false alone does
	// not tell the two apart.
	bool CArgument::ToBoolean()
	{
		TASSERT(IsBoolean());
		if (!IsBoolean())
			return false;
		return static_cast<CArgumentBoolean*>(this)->GetValue();
	}

	// An empty string gives a null pointer with length 0, because empty strings hold no buffer.
	const TChar* CArgument::ToString(size_t* pLength)
	{
		TASSERT(IsString());
		if (!IsString())
			return nullptr;
		CArgumentString* pString = static_cast<CArgumentString*>(this);
		if (pLength)
			*pLength = pString->GetLength();
		return pString->GetString();
	}

	bool CArgument::ToVector2D(CVector2D& vec)
	{
		TASSERT(IsVector2D());
		if (!IsVector2D())
			return false;
		vec = static_cast<CArgumentVector2D*>(this)->GetValue();
		return true;
	}

	bool CArgument::ToVector3D(CVector3D& vec)
	{
		TASSERT(IsVector3D());
		if (!IsVector3D())
			return false;
		vec = static_cast<CArgumentVector3D*>(this)->GetValue();
		return true;
	}

	bool CArgument::ToMatrix4x4(CMatrix4x4& mat)
	{
		TASSERT(IsMatrix4x4());
		if (!IsMatrix4x4())
			return false;
		mat = static_cast<CArgumentMatrix4x4*>(this)->GetValue();
		return true;
	}

	CFunction* CArgument::ToFunction()
	{
		TASSERT(IsFunction());
		if (!IsFunction())
			return nullptr;
		return static_cast<CArgumentFunction*>(this)->GetFunction();
	}

	// A null class skips the check; an object not of that class or a class derived from it gives
	// null.
	CBaseObject* CArgument::ToObject(ReflectedClass* pClass)
	{
		TASSERT(IsObject());
		if (!IsObject())
			return nullptr;
		CBaseObject* pObject = static_cast<CArgumentObject*>(this)->GetObject();
		if (!pObject || !pClass)
			return pObject;
		return IsClassOrDerived(pObject->GetReflectedClass(), pClass) ? pObject : nullptr;
	}

	// Scalars

	CArgument* CArgumentBoolean::Clone() { return new CArgumentBoolean(m_bValue); }
	CArgument* CArgumentInteger::Clone() { return new CArgumentInteger(m_iValue); }
	CArgument* CArgumentFloat::Clone() { return new CArgumentFloat(m_fValue); }
	CArgument* CArgumentLongInteger::Clone() { return new CArgumentLongInteger(m_iValue); }
	CArgument* CArgumentDouble::Clone() { return new CArgumentDouble(m_dValue); }
	CArgument* CArgumentVector2D::Clone() { return new CArgumentVector2D(m_vecValue); }
	CArgument* CArgumentVector3D::Clone() { return new CArgumentVector3D(m_vecValue); }
	CArgument* CArgumentMatrix4x4::Clone() { return new CArgumentMatrix4x4(m_matValue); }
	CArgument* CArgumentFunction::Clone() { return new CArgumentFunction(m_pFunction); }

	CArgument* CArgumentObject::Clone()
	{
		// The copy points at the same object with the same context; the object itself is not
		// copied.
		CArgumentObject* pClone = new CArgumentObject(m_eType, m_pObject);
		pClone->m_pContext = m_pContext;
		return pClone;
	}

	// CArgumentString

	CArgumentString::CArgumentString(const TChar* szText)
		: CArgument(ARGUMENT_STRING), m_pszText(nullptr), m_Length(0)
	{
		SetString(szText, szText ? strlen(szText) : 0);
	}

	CArgumentString::CArgumentString(const TChar* pText, size_t length)
		: CArgument(ARGUMENT_STRING), m_pszText(nullptr), m_Length(0)
	{
		SetString(pText, length);
	}

	CArgumentString::~CArgumentString()
	{
		FreeText();
	}

	// Only heap text is counted (its length plus the NUL), so inline text gives nothing back.
	void CArgumentString::FreeText()
	{
		if (m_pszText != m_szInline && m_pszText)
		{
			_TFree(m_pszText);
			LetGo(m_Length + 1);
		}
		m_pszText = nullptr;
		m_Length = 0;
	}

	// Texts from 1 to INLINE_SIZE-1 bytes go into the value's own buffer; empty and longer texts
	// go through Adopt.
	void CArgumentString::SetString(const TChar* pText, size_t length)
	{
		TASSERT(pText || length == 0);
		if (!pText)
			length = 0;
		if (length > 0 && length < INLINE_SIZE)
		{
			// The old buffer goes after the copy: the new text may come from it.
			TChar* pOld = m_pszText != m_szInline ? m_pszText : nullptr;
			size_t oldLength = m_Length;
			CopyShortText(m_szInline, pText, length);
			m_szInline[length] = '\0';
			if (pOld)
			{
				_TFree(pOld);
				LetGo(oldLength + 1);
			}
			m_pszText = m_szInline;
			m_Length = length;
			return;
		}
		// CopyText copies before Adopt frees the old text, so a source lying inside the current
		// text is read first.
		Adopt(CopyText(pText, length), length);
	}

	// Takes ownership of a _TAlloc'ed buffer with a NUL at `length` and counts length + 1 bytes.
	void CArgumentString::Adopt(TChar* pszText, size_t length)
	{
		FreeText();
		m_pszText = pszText;
		m_Length = pszText ? length : 0;
		if (pszText)
			Hold(length + 1);
	}

	CArgument* CArgumentString::Clone()
	{
		return new CArgumentString(m_pszText, m_Length);
	}

	// CArgumentBytes

	CArgumentBytes::CArgumentBytes(const void* pData, size_t length)
		: CArgument(ARGUMENT_BYTES), m_pData(nullptr), m_Length(0)
	{
		TASSERT(pData || length == 0);
		if (pData && length > 0)
		{
			m_pData = static_cast<uint8*>(_TAlloc(length));
			memcpy(m_pData, pData, length);
			m_Length = length;
			Hold(length);
		}
	}

	CArgumentBytes::~CArgumentBytes()
	{
		SetData(nullptr, 0);
	}

	// Takes ownership of pData and uncounts and frees the old buffer; a null pData leaves the
	// value empty with length 0.
	void CArgumentBytes::SetData(uint8* pData, size_t length)
	{
		if (m_pData)
			LetGo(m_Length);
		_TFree(m_pData);
		m_pData = pData;
		m_Length = pData ? length : 0;
		if (m_pData)
			Hold(m_Length);
	}

	CArgument* CArgumentBytes::Clone()
	{
		return new CArgumentBytes(m_pData, m_Length);
	}

	// CArgumentArray

	CArgumentArray::CArgumentArray(size_t reserve)
		: CArgument(ARGUMENT_ARRAY), m_pArrayInterface(nullptr)
	{
		// Only sets capacity; the array starts empty.
		m_Arguments.reserve(reserve);
	}

	CArgumentArray::~CArgumentArray()
	{
		Clear();
	}

	CArgument* CArgumentArray::Clone()
	{
		tClones clones;
		return CloneWith(clones);
	}

	CArgument* CArgumentArray::CloneWith(tClones& clones)
	{
		return CloneArray(this, m_Arguments, clones);
	}

	// Stores a copy, so the caller keeps its reference; a value that cannot be copied is stored as
	// undefined.
	void CArgumentArray::Add(CArgument* pArgument)
	{
		CArgument* pClone = pArgument ? pArgument->Clone() : nullptr;
		AddAndOwn(pClone ? pClone : NewUndefined());
	}

	// Takes over the caller's reference without adding one; a null stores undefined once the
	// assertion is compiled out.
	void CArgumentArray::AddAndOwn(CArgument* pArgument)
	{
		TASSERT(pArgument);
		m_Arguments.push_back(pArgument ? pArgument : NewUndefined());
	}

	void CArgumentArray::AddNull() { AddAndOwn(new CArgument()); }
	void CArgumentArray::AddUndefined() { AddAndOwn(NewUndefined()); }
	void CArgumentArray::AddBoolean(bool bValue) { AddAndOwn(new CArgumentBoolean(bValue)); }
	void CArgumentArray::AddString(const TChar* szText) { AddAndOwn(new CArgumentString(szText)); }
	void CArgumentArray::AddString(const TChar* pText, size_t length) { AddAndOwn(new CArgumentString(pText, length)); }
	void CArgumentArray::AddNumber(int32 iValue) { AddAndOwn(new CArgumentInteger(iValue)); }
	void CArgumentArray::AddNumber(int64 iValue) { AddAndOwn(new CArgumentLongInteger(iValue)); }
	void CArgumentArray::AddNumber(float fValue) { AddAndOwn(new CArgumentFloat(fValue)); }
	void CArgumentArray::AddNumber(double dValue) { AddAndOwn(new CArgumentDouble(dValue)); }
	void CArgumentArray::AddVector2D(const CVector2D& vec) { AddAndOwn(new CArgumentVector2D(vec)); }
	void CArgumentArray::AddVector3D(const CVector3D& vec) { AddAndOwn(new CArgumentVector3D(vec)); }
	void CArgumentArray::AddBytes(const void* pData, size_t length) { AddAndOwn(new CArgumentBytes(pData, length)); }

	// A null object, or one that gives no argument, is stored as null.
	void CArgumentArray::AddObject(CBaseObject* pObject)
	{
		CArgument* pArgument = pObject ? pObject->CreateArgument() : nullptr;
		AddAndOwn(pArgument ? pArgument : new CArgument());
	}

	void CArgumentArray::Clear()
	{
		// Released after the list is emptied, so a dying element never sees itself listed.
		std::vector<CArgument*> old;
		old.swap(m_Arguments);
		for (CArgument* pArgument : old)
			pArgument->Release();
	}

	// The destination's old elements are released and it receives this array's elements; this
	// array ends empty, because it swaps with the destination's just-emptied list. Moving into
	// itself does nothing.
	void CArgumentArray::Move(CArgumentArray* pDest)
	{
		TASSERT(pDest);
		if (!pDest || pDest == this)
			return;
		std::vector<CArgument*> old;
		old.swap(pDest->m_Arguments);
		pDest->m_Arguments.swap(m_Arguments);
		for (CArgument* pArgument : old)
			pArgument->Release();
	}

	// CArgumentMap

	CArgumentMap::CArgumentMap(size_t buckets)
		: CArgument(ARGUMENT_MAP), m_pDictionaryInterface(nullptr), m_Entries(buckets ? buckets : 1)
	{
		// With at most one entry per bucket on average, and the bucket count taken from the
		// expected size, a zero size still gets one bucket.
		m_Entries.max_load_factor(1.0f);
	}

	CArgumentMap::~CArgumentMap()
	{
		Clear();
	}

	CArgument* CArgumentMap::Clone()
	{
		tClones clones;
		return CloneWith(clones);
	}

	CArgument* CArgumentMap::CloneWith(tClones& clones)
	{
		return CloneMap(this, clones);
	}

	CArgument* CArgumentMap::Get(const TChar* szKey) const
	{
		return Get(szKey, szKey ? strlen(szKey) : 0);
	}

	CArgument* CArgumentMap::Get(const TChar* pKey, size_t length) const
	{
		// A null key reads as the empty key. Keys carry their length, so they may contain NUL
		// bytes.
		auto it = m_Entries.find(TString(pKey ? pKey : "", pKey ? length : 0));
		return it != m_Entries.end() ? it->second : nullptr;
	}

	bool CArgumentMap::Set(const TChar* szKey, CArgument* pValue)
	{
		return Set(szKey, szKey ? strlen(szKey) : 0, pValue);
	}

	bool CArgumentMap::Set(const TChar* pKey, size_t length, CArgument* pValue)
	{
		return SetEntry(TString(pKey ? pKey : "", pKey ? length : 0), pValue);
	}

	// The map takes over the caller's reference to pValue. A null value stores nothing and returns
	// false; replacing an entry releases the old value only after the new one is in place.
	bool CArgumentMap::SetEntry(TString&& key, CArgument* pValue)
	{
		TASSERT(pValue);
		if (!pValue)
			return false;
		auto it = m_Entries.find(key);
		if (it == m_Entries.end())
		{
			m_Entries.emplace(std::move(key), pValue);
			return true;
		}
		CArgument* pOld = it->second;
		it->second = pValue;
		// Storing the value already there hands in a second reference: the map keeps one.
		pOld->Release();
		return true;
	}

	bool CArgumentMap::Remove(const TChar* szKey)
	{
		return Remove(szKey, szKey ? strlen(szKey) : 0);
	}

	bool CArgumentMap::Remove(const TChar* pKey, size_t length)
	{
		auto it = m_Entries.find(TString(pKey ? pKey : "", pKey ? length : 0));
		if (it == m_Entries.end())
			return false;
		CArgument* pValue = it->second;
		// Erased before the release, so a dying value never finds itself in the map.
		m_Entries.erase(it);
		pValue->Release();
		return true;
	}

	void CArgumentMap::Clear()
	{
		tEntries old;
		old.swap(m_Entries);
		for (auto& entry : old)
			entry.second->Release();
	}
}
