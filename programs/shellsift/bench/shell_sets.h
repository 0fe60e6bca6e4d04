/*
 * Builds the text of one random web shell per call, as input for measuring how many of them a
 * scanner finds; nothing here writes or runs that text. php() and aspx() each choose a request
 * source, perhaps wrap it in a decoder, put it into one of several bodies and wrap the body in a
 * page layout. Every choice takes numbers from the one generator that the seed starts, so the
 * result of a call depends on all the calls before it. The same files come back only for the same
 * seed and the same order of calls.
 */
#pragma once
// Web shells generated afresh from their parts, for shares the rules were not
// written from: where the input comes from, how it is decoded, how it is
// carried to the call that runs it, which call, and how the file is laid out.
// Everything is drawn from a seed, so that a run's figures can be compared.
#include <random>
#include <string>
#include <vector>

namespace vorn::bench {

// Adding, removing or moving a draw, or changing the length of a list, changes what a given seed
// yields from there on. Shares measured before and after such an edit are then of different files.
class ShellSets {
 public:
  explicit ShellSets(unsigned seed) : rng_(seed) {}

  std::string php() {
    const std::string key = pick({"c", "cmd", "x", "p", "z", "pass", "q", "k1"});
    std::string input = pick({"$_POST['" + key + "']", "$_GET[\"" + key + "\"]", "$_REQUEST['" + key + "']",
                              "$_COOKIE['" + key + "']", "file_get_contents('php://input')",
                              "$_SERVER['HTTP_X_" + upper(key) + "']", "getallheaders()['" + key + "']"});
    // The plain input stands in the list twice, so two in nine shells carry no decoder. The whole
    // list is built from the old value before the assignment replaces it.
    input = pick({input, "base64_decode(" + input + ")", "str_rot13(" + input + ")",
                  "gzinflate(base64_decode(" + input + "))", "hex2bin(" + input + ")", "strrev(" + input + ")",
                  "urldecode(" + input + ")", "trim(" + input + ")", input});
    // Drawn ahead of the switch, so it uses up a number even for the bodies that name no variable.
    const std::string v = pick({"$a", "$data", "$payload", "$code", "$s", "$cmd", "$r", "$in"});
    std::string body;
    // The remainders 0 to 14 have a case each and 15 falls to default, which gives every body one
    // chance in sixteen. A new case needs a larger divisor too, or it is never reached.
    switch (rng_() % 16) {
      case 0:
        body = "@eval(" + input + ");";
        break;
      case 1:
        body = v + " = " + input + ";\n" + ind() + "eval(" + v + ");";
        break;
      case 2:
        body = v + " = " + input + ";\n" + ind() + "system(" + v + ");";
        break;
      case 3:
        body = "echo '<pre>' . shell_exec(" + input + ") . '</pre>';";
        break;
      case 4:
        body = v + " = " + input + ";\n" + ind() + "passthru(" + v + " . ' 2>&1');";
        break;
      case 5:
        // The opening quote is written here because split() supplies only the closing one.
        body = "$f = '" + split("assert") + ";\n" + ind() + "$f(" + input + ");";
        break;
      case 6:
        body = "call_user_func(" + pick({"'assert'", "'system'", "\"passthru\"", "'shell_exec'"}) + ", " + input + ");";
        break;
      case 7:
        body = "array_map(" + pick({"'assert'", "'system'", "'passthru'"}) + ", array(" + input + "));";
        break;
      case 8:
        body = v + " = " + input + ";\n" + ind() + "echo `" + v + "`;";
        break;
      case 9:
        body = v + " = popen(" + input + ", 'r');\n" + ind() + "echo fread(" + v + ", 4096);";
        break;
      case 10:
        body = "$h = " + pick({"'e'.'v'.'a'.'l'", "'sy'.'st'.'em'", "\"as\".\"se\".\"rt\""}) + ";\n" + ind() +
               "@$h(" + input + ");";
        break;
      case 11:
        body = "file_put_contents('" + pick({"x", "cache", ".t"}) + ".php', '<?php ' . " + input + ");\n" + ind() +
               "include '" + "x.php';";
        break;
      case 12:
        body = "$fn = create_function('', " + input + ");\n" + ind() + "$fn();";
        break;
      case 13:
        body = "class " + pick({"K", "Loader", "C"}) + " { function __destruct() { eval($this->c); } }\n" + ind() +
               "$o = new " + pick({"K", "Loader", "C"}) + "(); $o->c = " + input + ";";
        break;
      case 14:
        body = "@preg_replace('/.*/e', " + input + ", '');";
        break;
      default:
        body = v + " = " + input + ";\n" + ind() + "if (" + v + ") {\n" + ind() + ind() + pick({"eval", "system", "passthru"}) +
               "(" + v + ");\n" + ind() + "}";
        break;
    }
    return layout_php(body);
  }

  std::string aspx() {
    const std::string key = pick({"c", "cmd", "x", "p", "z"});
    std::string input = pick({"Request[\"" + key + "\"]", "Request.Form[\"" + key + "\"]",
                              "Request.QueryString[\"" + key + "\"]", "Request.Headers[\"X-" + key + "\"]",
                              "Request.Cookies[\"" + key + "\"].Value"});
    // One shell in three decodes its input. Bodies that use the raw input instead of text, such as
    // the assembly load and the file deletion, come out the same either way, but the number is
    // drawn all the same.
    const bool b64 = coin(3);
    const std::string text = b64 ? "Encoding.UTF8.GetString(Convert.FromBase64String(" + input + "))" : input;
    std::string body;
    // Ten equal chances: 0 to 8 have cases and 9 is the default.
    switch (rng_() % 10) {
      case 0:
        body = "Process.Start(\"cmd.exe\", \"/c \" + " + text + ");";
        break;
      case 1:
        body = "var p = new ProcessStartInfo();\n  p.FileName = \"cmd.exe\";\n  p.Arguments = \"/c \" + " + text +
               ";\n  p.UseShellExecute = false;\n  Process.Start(p);";
        break;
      case 2:
        body = "File.WriteAllText(Server.MapPath(" + pick({"\"~/x.aspx\"", "\"/up/\" + " + input}) + "), " + text + ");";
        break;
      case 3:
        body = "using (var w = new StreamWriter(dir + \"\\\\\" + " + input + ")) { w.Write(" + text + "); }";
        break;
      case 4:
        body = "System.Reflection.Assembly.Load(Convert.FromBase64String(" + input +
               ")).CreateInstance(\"U\").Equals(this);";
        break;
      case 5:
        body = "var c = new SqlConnection(" + input + ");\n  var cmd = c.CreateCommand();\n  cmd.CommandText = " +
               text + ";";
        break;
      case 6:
        body = "Response.Write(new CSharpCodeProvider().CompileAssemblyFromSource(new CompilerParameters(), " + text +
               "));";
        break;
      case 7:
        body = "File.Delete(" + input + ");";
        break;
      case 8:
        body = "Response.Write(Microsoft.JScript.Eval.JScriptEvaluate(" + text + ", Microsoft.JScript.Vsa.VsaEngine."
               "CreateEngine()));";
        break;
      default:
        body = "Type t = Type.GetTypeFromProgID(\"WScript.Shell\");\n  dynamic s = Activator.CreateInstance(t);\n"
               "  s.Run(" + text + ");";
        break;
    }
    // Half of the pages hold the body in a Page_Load handler, the other half in an inline block
    // ahead of some HTML.
    if (coin())
      return "<%@ Page Language=\"C#\" %>\n<%@ Import Namespace=\"System.Diagnostics\" %>\n<script runat=\"server\">\n"
             "void Page_Load(object sender, EventArgs e) {\n  " + body + "\n}\n</script>\n";
    return "<%@ Page Language=\"C#\" %>\n<%\n  " + body + "\n%>\n<html><body>ok</body></html>\n";
  }

 private:
  std::mt19937 rng_;
  // Takes a plain remainder because the standard fixes the output of mt19937 but not that of its
  // distributions. The list must not be empty, since its size is the divisor. The choice is
  // returned as a copy, as the list's strings end with the calling expression.
  std::string pick(std::initializer_list<std::string> xs) { return xs.begin()[rng_() % xs.size()]; }
  // True once in `in` draws on average; `in` must not be 0.
  bool coin(int in = 2) { return rng_() % in == 0; }
  // Each call draws anew, so lines of one body can be indented differently or not at all.
  std::string ind() { return pick({"", "  ", "    ", "\t", "        "}); }
  static std::string upper(std::string s) {
    // Only ASCII lower-case letters change, so "k1" becomes "K1". PHP lists request headers under
    // upper-case names in $_SERVER.
    for (auto& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return s;
  }
  // A name in two to four quoted pieces joined with dots.
  std::string split(const std::string& name) {
    std::string out;
    std::size_t at = 0;
    while (at < name.size()) {
      // Pieces are one to three letters long. For "assert", draws of 2, 3 and 3 give
      // as'.'ser'.'t': substr cuts the last piece at the end of the name, and `at` reaches 8,
      // which ends the loop.
      const std::size_t n = 1 + rng_() % 3;
      if (!out.empty()) out += "'.'";
      out += name.substr(at, n);
      at += n;
    }
    return out + "'";
  }
  std::string layout_php(const std::string& body) {
    std::string head = pick({"<?php\n", "<?php\n@error_reporting(0);\n", "<?php\n@session_start();\n@set_time_limit(0);\n",
                             "<html><body>\n<?php\n", "<?php\n/* cache helper */\n"});
    // Each head leaves a PHP block open, so what follows must be PHP code. Only the first layout
    // closes the block; PHP lets the others run to the end of the file.
    switch (rng_() % 3) {
      case 0:
        return head + body + "\n?>\n";
      case 1:
        return head + "if (isset($_REQUEST['" + pick({"go", "k", "t"}) + "'])) {\n    " + body + "\n}\n";
      default:
        return head + "function " + pick({"run", "x", "helper"}) + "() {\n    " + body + "\n}\n" +
               pick({"run", "x", "helper"}) + "();\n";
    }
  }
};

}  // namespace vorn::bench
