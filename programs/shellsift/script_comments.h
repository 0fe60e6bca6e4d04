#pragma once
// What a script's comments hold is not code: the scanner reads a page with
// every comment blanked, so that a call written in a comment (a backtick
// call in a doc block, a line commented out with "#") is not taken for one
// that runs, while code after a comment's end stays where it was. Blanks
// replace the comment's bytes one for one and line ends stay, so that lines
// and their numbers are those of the file.
#include <string>
#include <string_view>

namespace vorn::shellsift {

enum class ScriptLanguage {
  none,     // nothing is blanked
  php,      // /* */, // and # up to the line's end or "?>", inside <?php ... ?> only
  java,     // JSP: <%-- --%>, and /* */ and // inside <% ... %>
  vb,       // classic ASP in VBScript: ' and REM up to the line's end or "%>", inside <% ... %> and server
            // script blocks (<script runat="server">, of the language their tag names)
  jscript,  // classic ASP in JScript: /* */ and // inside <% ... %> and server script blocks
  asp_c,    // ASP.NET in C# or JScript: <%-- --%>, and /* */ and // inside <% ... %> and server script blocks
  asp_vb,   // ASP.NET in Visual Basic: <%-- --%>, and ' and REM inside <% ... %> and server script blocks
  handler_c,   // an ASP.NET handler or service (.ashx, .asmx) in C# or JScript: its body after the directive
  handler_vb,  // ... in Visual Basic
  code_c,   // a C# code file (code-behind): the whole file
  code_vb   // a Visual Basic code file
};

// The language whose comments a file holds, by its name's extension and, for
// ASP and ASP.NET pages, the language their directive names; a file of
// another name that opens PHP ("<?php") is read as PHP.
ScriptLanguage script_language(std::string_view file_name, std::string_view bytes);

// bytes with the comments of lang blanked: empty when there was none (the
// caller goes on with bytes as they are), else the blanked copy. Quoted
// strings (and PHP's heredocs) are read as strings: a comment marker in one
// is text.
std::string blank_comments(std::string_view bytes, ScriptLanguage lang);

}  // namespace vorn::shellsift
