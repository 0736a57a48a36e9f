#pragma once
#include <string>
#include <vector>

// Names of the installer's output: its tags and its result values.
namespace Zembrix::Quindle2::BootstrapOutput {

extern const char* const g_StageTag;
extern const char* const g_ProgressTag;
extern const char* const g_CheckStageTag;
extern const char* const g_InitializeStageTag;
extern const char* const g_DownloadStageTag;
extern const char* const g_InstallPrerequisitesStageTag;
extern const char* const g_InstallStageTag;
extern const char* const g_ComponentTag;
extern const char* const g_FileTag;
extern const char* const g_ResultTag;
extern const char* const g_CodeTag;
extern const char* const g_DescriptionTag;
extern const char* const g_RollbackStageTag;

// Built once, on first use.
const std::vector<std::string>& Tags();
// In the order of the update status values.
const std::vector<std::string>& Results();
// A tag of the list without its brackets; empty for any other text.
std::string TagName(const std::string& tag);

}  // namespace Zembrix::Quindle2::BootstrapOutput
