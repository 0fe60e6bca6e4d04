// A script's comments are blanked byte for byte, its code and strings kept,
// in each language the scanner reads.
#include "script_comments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using vorn::shellsift::blank_comments;
using vorn::shellsift::script_language;
using vorn::shellsift::ScriptLanguage;

namespace {

// text with each of the parts blanked (their line ends kept).
std::string with_blanked(std::string text, const std::vector<std::string>& parts) {
  for (const auto& part : parts) {
    const auto at = text.find(part);
    if (at == std::string::npos) ADD_FAILURE() << "no \"" << part << "\" in " << text;
    for (std::size_t i = at; at != std::string::npos && i < at + part.size(); ++i)
      if (text[i] != '\n' && text[i] != '\r') text[i] = ' ';
  }
  return text;
}

struct Case {
  const char* file;
  std::string text;
  std::vector<std::string> comments;  // none: the text stays as it is
};

void expect_blanked(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const std::string got = blank_comments(c.text, script_language(c.file, c.text));
    if (c.comments.empty())
      EXPECT_EQ(got, "") << c.file << ": " << c.text;
    else
      EXPECT_EQ(got, with_blanked(c.text, c.comments)) << c.file;
  }
}

TEST(ScriptComments, PhpCommentsBlankedItsCodeAndStringsKept) {
  expect_blanked({
      {"a.php", "<?php\n/* old: $out = `$cmd`;\n   now proc_open */\necho 1;\n",
       {"/* old: $out = `$cmd`;\n   now proc_open */"}},
      {"a.php", "<?php\n#file_put_contents('x', $_POST['d']);\n$a = 1; // done\n",
       {"#file_put_contents('x', $_POST['d']);", "// done"}},
      // code after a comment's end, and "?>" ending a line comment
      {"a.php", "<?php /* x */ @eval($_POST['c']); ?>", {"/* x */"}},
      {"a.php", "<?php // note ?><?php system($_GET['c']); ?>", {"// note "}},
      {"a.php", "<?php # ?> <?php eval($_POST['c']);", {"# "}},
      // markers inside strings, heredocs and nowdocs are text
      {"a.php", "<?php $s = \"/*\"; eval($_POST['c']); $t = '*/'; $u = \"a\\\"#b\"; ?>", {}},
      {"a.php", "<?php $u = 'http://x/y'; // c\n", {"// c"}},
      {"a.php", "<?php $h = <<<EOT\n/* x\nEOT;\neval($_POST['c']); // */\n", {"// */"}},
      {"a.php", "<?php $h = <<<'EOT'\n# x\n  EOT;\n# y\n", {"# y"}},
      // an attribute is code; a comment left open is kept
      {"a.php", "<?php #[Route('/x')]\nfunction f() {}\n", {}},
      {"a.php", "<?php eval($_POST['c']); /* left open\n", {}},
      // outside PHP nothing is a comment
      {"a.php", "<a href=\"//x\"># not</a><?xml version=\"1.0\"?><!-- /* -->", {}},
      {"shell.jpg", "GIF89a<?php /* x */ eval($_POST['c']);", {"/* x */"}},
      {"notes.txt", "// not a script /* x */", {}},
  });
}

TEST(ScriptComments, PageCommentsBlankedInsideTheirBlocksOnly) {
  expect_blanked({
      // JSP: server comments, and Java's inside a block; "%>" ends a block whatever it is in
      {"a.jsp", "<%-- <% Runtime.getRuntime().exec(request.getParameter(\"c\")); %> --%>\n<p>x</p>",
       {"<%-- <% Runtime.getRuntime().exec(request.getParameter(\"c\")); %> --%>"}},
      {"a.jsp", "<% String u = \"http://x\"; // c %><% /* a */ Runtime.getRuntime().exec(c); %>",
       {"// c ", "/* a */"}},
      {"a.jsp", "<% String s = \"%><% /* \"; exec(c); %>", {}},
      {"a.jsp", "<p>// text /* */</p>", {}},
      // classic ASP: VBScript's ' and REM, not inside a string; JScript's when its directive says so
      {"a.asp", "<% ' Execute Request(\"x\")\nExecute Request(\"c\") %>", {"' Execute Request(\"x\")"}},
      {"a.asp", "<% s = \"it's\" : Execute(s) %>", {}},
      {"a.asp", "<%\nREM Execute Request(\"x\")\nx = 1 : rem y\nremark = 2\n%>",
       {"REM Execute Request(\"x\")", "rem y"}},
      {"a.asp", "<% ' a %><% Execute Request(\"c\") %>", {"' a "}},
      {"a.asp", "<%@ Language=JScript %>\n<% var n = \"e\"+/*-*/\"val\"; // c\n%>", {"/*-*/", "// c"}},
      // ASP.NET: server comments and C#'s, or Visual Basic's where the page names it
      {"a.aspx", "<%@ Page Language=\"C#\" %>\n<%-- Process.Start(Request[\"c\"]) --%>\n<% var p = @\"c:\\x\\\"; // y\n%>",
       {"<%-- Process.Start(Request[\"c\"]) --%>", "// y"}},
      {"a.aspx", "<%@ Page Language=\"VB\" %>\n<% Dim s = \"//\" ' y\n%>", {"' y"}},
  });
}

TEST(ScriptComments, ServerScriptBlocksHandlersAndCodeFilesHoldComments) {
  expect_blanked({
      // a server script block: the page's language or its tag's, up to its closing tag
      {"a.aspx", "<%@ Page Language=\"C#\" %>\n<script runat=\"server\">\n// x\nstring u = \"http://h\"; /* y */\n</script>",
       {"// x", "/* y */"}},
      {"a.aspx", "<%@ Page Language=\"VB\" %>\n<SCRIPT RunAt=server>\n' x\nDim s = \"it's\"\nREM y\n</SCRIPT>",
       {"' x", "REM y"}},
      {"a.asp", "<script language=\"JScript\" runat=\"server\">\n// x\n</script>\n<% ' y %>", {"// x", "' y "}},
      // a comment left open at the closing tag is kept; a browser's script, and a tag in a block's string, are text
      {"a.aspx", "<%@ Page Language=\"C#\" %>\n<script runat=\"server\"> /* x </script><% Run(); /* */ %>",
       {"/* */"}},
      {"a.aspx", "<%@ Page Language=\"C#\" %>\n<script>\n// x\n</script>", {}},
      {"a.aspx", "<%@ Page Language=\"C#\" %>\n<% var t = \"<script runat=server>\"; Run(); // c\n%>", {"// c"}},
      // JSP has no server script blocks: its blocks run inside any tag
      {"a.jsp", "<script runat=\"server\"> /* <% exec(c); %> */ </script>", {}},
      // a handler's body after its directive, a code file whole
      {"a.ashx", "<%@ WebHandler Language=\"C#\" Class=\"H\" %>\n/// x\nclass H { string s = \"//\"; } // y\n",
       {"/// x", "// y"}},
      {"a.asmx", "<%@ WebService Language=\"VB\" Class=\"S\" %>\n' x\nClass S\nEnd Class\n", {"' x"}},
      {"a.aspx.cs", "class P { /* x */ char q = '\"'; } // y\n", {"/* x */", "// y"}},
      {"a.aspx.vb", "Class P ' x\nDim s = \"'\"\nEnd Class\n", {"' x"}},
  });
}

}  // namespace
