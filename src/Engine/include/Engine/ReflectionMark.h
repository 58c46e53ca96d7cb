#pragma once
// A mark in the reflection registry: what lies below a namespace at one
// moment. Registrations only ever add (functions, properties, classes, child
// namespaces), so taking out what came after the mark leaves the registry as
// it was; a native module whose registration fails is undone so.
#include <vector>
#include "Engine/TavrinNative.h"

namespace Tavrin3D
{
	class CReflectionMark
	{
	public:
		explicit CReflectionMark(ReflectedNamespace* pRoot);
		CReflectionMark(const CReflectionMark&) = delete;
		CReflectionMark& operator=(const CReflectionMark&) = delete;

		// Deletes everything added below the root since the mark and puts the
		// class caches back. Run it before the script VMs defined what was
		// added: they publish the registry as it is when they do.
		void RollBack();

	private:
		struct tNamespace
		{
			ReflectedNamespace* m_pNamespace;
			size_t m_Functions, m_Properties, m_Classes, m_Namespaces;
			ReflectedClass* m_rgpCache[4];
		};

		// The namespace, then its children.
		void Note(ReflectedNamespace* pNamespace);

		std::vector<tNamespace> m_Namespaces;
	};
}
