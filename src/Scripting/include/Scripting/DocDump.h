#pragma once
// The documentation dump: the console command dumpdoc writes the script API
// (constants, event types, commands and the reflected namespaces) as XML files
// into the "Documentation" folder beside the program.
#include <unordered_map>
#include "Scripting/Commands.h"

class TiXmlElement;

namespace Tavrin3D
{
	class CResourceMgr;
	class ReflectedNamespace;
	class ReflectedClass;
	class ReflectedProperty;
	class ReflectedFunction;

	class CDumpDocumentationCommandHandler : public CCommandHandler
	{
	public:
		explicit CDumpDocumentationCommandHandler(CResourceMgr* pManager);

		// The parameters and the client are not used: the files always go to
		// the Documentation folder of the file system's root directory.
		void Execute(const TChar* szCommand, const TChar* szParameters, CBaseObject* pClient) override;

		// Writes Defines.xml, EventTypes.xml, Commands.xml and Documentation.xml
		// into the folder (which must exist); false when any of them failed.
		bool WriteFiles(const TString& strFolder);

	private:
		void WriteNamespace(TiXmlElement* pParent, ReflectedNamespace* pNamespace, const TChar* szName);
		void WriteClass(TiXmlElement* pNamespaceElement, ReflectedClass* pClass);

		CResourceMgr* m_pManager;
		// The element written for each class during one dump, for the classes
		// derived from it.
		std::unordered_map<ReflectedClass*, TiXmlElement*> m_Classes;
	};
}
