// SPDX-License-Identifier: Apache-2.0
// The body of the job parse: a loop over the document's tokens that reads each
// element through the element table, exactly as VBOX_JOB::parse does, and reports
// what it could not take as findings, with line numbers when the document is held
// in memory. The parse logs them; the job check collects them. Main thread only.
#ifndef VELMARA_JOB_JOB_READER_H_
#define VELMARA_JOB_JOB_READER_H_

#include <map>
#include <string>
#include <vector>

#include "job/job_elements.h"
#include "job/job_finding.h"
#include "job/vbox_job.h"

class XML_PARSER;

class JOB_READER {
  public:
    // `xp` reads the document. `text` is that document when xp reads it from memory
    // (then lines and values as written are known), or nullptr. With `log` the
    // reader writes the parse's log lines; findings go to `findings` when it is not
    // null. Neither pointer is owned.
    JOB_READER(XML_PARSER& xp, const char* text, bool log, std::vector<JOB_FINDING>* findings);

    // A whole vbox_job document into job (not cleared first). 0, or ERR_XML_PARSE
    // when it is not a complete vbox_job document.
    int read_job(VBOX_JOB& job);
    // The inside of one port_forward element, its start tag read already. 0, or
    // ERR_XML_PARSE when a port is missing (logged) or the input ends.
    int read_rule(VBOX_PORT_FORWARD& rule);

    // The line on which each element of vbox_job was last given.
    const std::map<std::string, int>& element_lines() const { return element_lines_; }

  private:
    bool read_element_(const JOB_ELEMENT& e, VBOX_JOB& job);
    bool read_rule_element_(const RULE_ELEMENT& e, VBOX_PORT_FORWARD& rule);
    template <typename ELEMENT, typename RECORD>
    bool read_value_(const ELEMENT& e, RECORD& record, const std::string& fallback);
    bool read_file_name_(const JOB_ELEMENT& e, VBOX_JOB& job);
    void refuse_file_name_(const JOB_ELEMENT& e, const std::string& name, const char* logged,
                           const std::string& problem, const std::string& fix);
    void read_port_forward_(VBOX_JOB& job);
    void note_unknown_(const char* where);
    std::string fix_for_unknown_(const std::string& name, std::string& problem) const;
    void note_stray_text_();
    void note_repeated_(const JOB_ELEMENT& e);
    // False (with a finding) when the value is outside the element's range: the
    // caller then keeps the value it had, `fallback` as the finding says it.
    template <typename ELEMENT>
    bool check_number_(const ELEMENT& e, double value, bool whole, const std::string& fallback);
    template <typename ELEMENT>
    void note_bad_value_(const ELEMENT& e, const std::string& fallback);

    // Positions in the text (all 0 / empty when the text is not known).
    int line_at_(const char* p);
    int token_line_();
    std::string value_as_written_() const;
    std::string end_tag_as_written_() const;

    // Findings to log are held until the token's own log line is out.
    void emit_(JOB_FINDING f, bool logged_already = false);
    void flush_log_();
    JOB_FINDING finding_(const std::string& element, const std::string& problem,
                         const std::string& outcome, const std::string& fix);

    XML_PARSER& xp_;
    const char* text_;
    bool log_;
    std::vector<JOB_FINDING>* findings_;
    const char* tag_end_ = nullptr;     // just after the last start tag
    int tag_line_ = 0;                  // the line of that tag
    const char* counted_ = nullptr;     // line_at_'s cache: a position and its line
    int counted_line_ = 1;
    bool in_rule_ = false;
    std::string skipping_;              // end tag until which text is not stray
    std::map<std::string, int> element_lines_;
    std::vector<std::string> pending_log_;
};

#endif  // VELMARA_JOB_JOB_READER_H_
