#pragma once
// Counted objects and the references that hold them.
//
// Every long-lived engine object is a CRefCounted: it starts with a count of 1
// (the creator's reference) and deletes itself when the count reaches 0.
// Strong<T> owns one reference; Weak<T> watches a CBaseObject and reads null
// once the object is gone.
#include <atomic>
#include <new>
#include <utility>
#include "TavrinTypes.h"
#include "TavrinDebug.h"

namespace Tavrin3D
{
	// The engine allocator: the C allocator behind thin wrappers. Freeing null is ignored.
	void* _TAlloc(size_t size);
	void* _TRealloc(void* p, size_t size);
	void _TFree(void* p);

	class Pool;

	// Root of the engine classes: allocation through the engine allocator, or
	// placement into a fixed-slot pool.
	class CBase
	{
	public:
		static void* operator new(size_t size);
		static void operator delete(void* p);
		static void* operator new(size_t size, Pool* pPool);
		static void operator delete(void* p, Pool* pPool);
	};

	class CRefCounted : public CBase
	{
	public:
		CRefCounted() : m_iRefCount(1) {}
		CRefCounted(const CRefCounted&) : CBase(), m_iRefCount(1) {}
		CRefCounted& operator=(const CRefCounted&) { return *this; }
		virtual ~CRefCounted() {}

		virtual int32 GetRefCount();
		virtual int32 AddRef();
		// Drops one reference; destroys the object when it was the last one and returns 0.
		virtual int32 Release();

	protected:
		std::atomic<int32> m_iRefCount;
	};

	// Owning reference. Taking a new reference always happens before the old one is
	// released, so assigning an object owned by the old one is safe.
	template<class T>
	class Strong
	{
	public:
		Strong() : m_pRef(nullptr) {}
		Strong(T* p) : m_pRef(p) { if (m_pRef) m_pRef->AddRef(); }
		Strong(const Strong& o) : m_pRef(o.m_pRef) { if (m_pRef) m_pRef->AddRef(); }
		Strong(Strong&& o) noexcept : m_pRef(o.m_pRef) { o.m_pRef = nullptr; }
		template<class U> Strong(const Strong<U>& o) : m_pRef(o.Get()) { if (m_pRef) m_pRef->AddRef(); }
		~Strong() { if (m_pRef) m_pRef->Release(); }

		Strong& operator=(const Strong& o) { return Assign(o.m_pRef); }
		Strong& operator=(T* p) { return Assign(p); }
		Strong& operator=(Strong&& o) noexcept
		{
			if (this != &o)
			{
				T* pOld = m_pRef;
				m_pRef = o.m_pRef;
				o.m_pRef = nullptr;
				if (pOld) pOld->Release();
			}
			return *this;
		}

		// Takes over a reference the caller already owns (no AddRef).
		static Strong Adopt(T* p) { Strong s; s.m_pRef = p; return s; }
		// Gives up the held reference to the caller without releasing it.
		T* Detach() { T* p = m_pRef; m_pRef = nullptr; return p; }

		T* operator->() const
		{
			if (!m_pRef && g_bAsserts)
				TASSERT_TEXT("m_pRef");
			return m_pRef;
		}
		T& operator*() const { return *operator->(); }
		operator T*() const { return m_pRef; }
		T* Get() const { return m_pRef; }
		explicit operator bool() const { return m_pRef != nullptr; }

	private:
		Strong& Assign(T* p)
		{
			if (p == m_pRef)
				return *this;
			if (p) p->AddRef();
			T* pOld = m_pRef;
			m_pRef = p;
			if (pOld) pOld->Release();
			return *this;
		}

		T* m_pRef;
	};

	class CBaseObject;

	// Registration of weak-reference cells with their object (see CBaseObject).
	void _TWeakAttach(CBaseObject* pObject, CBaseObject** ppCell);
	void _TWeakDetach(CBaseObject* pObject, CBaseObject** ppCell);

	// Non-owning reference to a CBaseObject. The object writes null into every
	// registered Weak when it dies. Weak references belong to the main thread.
	template<class T>
	class Weak
	{
	public:
		Weak() : m_pObject(nullptr) {}
		Weak(T* p) : m_pObject(nullptr) { Set(p); }
		Weak(const Weak& o) : m_pObject(nullptr) { Set(o.Get()); }
		~Weak() { Set(nullptr); }

		Weak& operator=(const Weak& o) { Set(o.Get()); return *this; }
		Weak& operator=(T* p) { Set(p); return *this; }

		T* Get() const { return static_cast<T*>(m_pObject); }
		T* operator->() const
		{
			if (!m_pObject && g_bAsserts)
				TASSERT_TEXT("m_pRef");
			return Get();
		}
		operator T*() const { return Get(); }
		explicit operator bool() const { return m_pObject != nullptr; }

	private:
		void Set(T* p)
		{
			CBaseObject* pNew = p;
			if (pNew == m_pObject)
				return;
			if (m_pObject)
				_TWeakDetach(m_pObject, &m_pObject);
			m_pObject = pNew;
			if (m_pObject)
				_TWeakAttach(m_pObject, &m_pObject);
		}

		CBaseObject* m_pObject;
	};

	// A block of equal-sized slots in which objects can be placed.
	class Pool
	{
	public:
		Pool(size_t slotSize, size_t slotCount);
		~Pool();
		Pool(const Pool&) = delete;
		Pool& operator=(const Pool&) = delete;

		// Finds a run of free slots big enough for `size` bytes; null when full.
		void* New(size_t size);
		// Gives back the run that starts at `p`.
		void Delete(void* p);
		bool Exists(const void* p) const;

		size_t GetSize() const { return m_SlotSize; }
		size_t GetMaxCount() const { return m_SlotCount; }
		size_t GetUsedCount() const { return m_UsedCount; }
		void* GetAt(size_t index) const { return m_pBase + index * m_SlotSize; }
		bool IsUsedAt(size_t index) const { return index < m_SlotCount && m_pRecords[index].m_usUsed != 0; }
		void* operator[](size_t index) const { return GetAt(index); }

	private:
		struct tRecord
		{
			uint16 m_usUsed;
			uint16 m_usRun;
		};
		size_t m_SlotSize;
		size_t m_SlotCount;
		size_t m_UsedCount;
		tRecord* m_pRecords;
		long m_iLowestFree;
		uint8* m_pBase;
	};
}
