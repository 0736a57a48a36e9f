/*
 * Declares the process-wide severity-and-channel logger and the Severity and Channel attribute
 * keywords; one source file supplies its definition.
 */
#pragma once
// Internal to the logger area: the process-wide severity-and-channel source.
#include <string>

#include <boost/log/expressions/keyword.hpp>
#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>
#include <boost/log/trivial.hpp>

namespace Zembrix::Kzp {

using BoostSeverity = boost::log::trivial::severity_level;

BOOST_LOG_ATTRIBUTE_KEYWORD(severityAttr, "Severity", BoostSeverity)
BOOST_LOG_ATTRIBUTE_KEYWORD(channelAttr, "Channel", std::string)

using SourceType = boost::log::sources::severity_channel_logger_mt<BoostSeverity, std::string>;
// The _mt source locks internally for concurrent records.
BOOST_LOG_GLOBAL_LOGGER(logger, SourceType)

}  // namespace Zembrix::Kzp
