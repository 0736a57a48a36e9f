/*
 * Defines the bracketed tag strings that the installer writes in its output, and the list of its
 * result names. Each list is built once, as a function-local static, on its first call. TagName
 * strips the brackets from a recognised tag.
 */
#include "update/BootstrapOutput.h"

#include <algorithm>

namespace Zembrix::Quindle2::BootstrapOutput {

const char* const g_StageTag = "[Stage]";
const char* const g_ProgressTag = "[Progress]";
const char* const g_CheckStageTag = "[Check]";
const char* const g_InitializeStageTag = "[Initialize]";
const char* const g_DownloadStageTag = "[Download]";
const char* const g_InstallPrerequisitesStageTag = "[InstallPrerequisites]";
const char* const g_InstallStageTag = "[Install]";
const char* const g_ComponentTag = "[Component]";
const char* const g_FileTag = "[File]";
const char* const g_ResultTag = "[Result]";
const char* const g_CodeTag = "[Code]";
const char* const g_DescriptionTag = "[Description]";
const char* const g_RollbackStageTag = "[Rollback]";

const std::vector<std::string>& Tags() {
    static const std::vector<std::string> tags{
        g_StageTag,     g_ProgressTag,  g_CheckStageTag, g_InitializeStageTag, g_DownloadStageTag,
        g_InstallPrerequisitesStageTag, g_InstallStageTag, g_ComponentTag,     g_FileTag,
        g_ResultTag,    g_CodeTag,      g_DescriptionTag,  g_RollbackStageTag,
    };
    return tags;
}

const std::vector<std::string>& Results() {
    static const std::vector<std::string> results{
        "Success", "Failed", "Reboot", "Canceled", "Terminated", "Corrupted", "RebootPrerequisites", "Unknown",
    };
    return results;
}

// Only text equal to a listed tag is stripped, so every string that reaches substr has both
// brackets. For example, "[Stage]" gives "Stage", while "Stage" or "[Other]" gives an empty
// string.
std::string TagName(const std::string& tag) {
    const auto& tags = Tags();
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) {
        return {};
    }
    return tag.substr(1, tag.size() - 2);
}

}  // namespace Zembrix::Quindle2::BootstrapOutput
