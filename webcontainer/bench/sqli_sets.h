#pragma once
// Sets the URL rules have not been written from, generated afresh at every
// run rather than kept as files: injections as people write them and as
// evasion tools rewrite them, and ordinary query values in styles the
// project's own sets do not hold (programming searches, quoted words,
// product titles with operators, boolean searches, multi-line text).
// Everything is drawn from a fixed seed, so a run's figures can be compared.
#include <cctype>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace vorn::bench {

struct Sample {
  std::string value;  // as it goes on the wire, after "q="
  bool one_decoding;  // reaches SQL after one decoding (not double-encoded)
};

class SqliSets {
 public:
  explicit SqliSets(unsigned seed = 1234) : rng_(seed) {}

  // Injections as written by hand: a context breaker, a body, an ending.
  std::vector<Sample> classic(int n) {
    std::vector<Sample> out;
    for (int i = 0; i < n; ++i) out.push_back({encode_light(payload()), true});
    return out;
  }

  // The same injections rewritten as evasion tools rewrite them: blanks as
  // comments or separators, versioned comments, mixed case, BETWEEN and LIKE
  // for comparisons, codes for quotes, doubled or mixed encodings.
  std::vector<Sample> evasion(int n) {
    std::vector<Sample> out;
    for (int i = 0; i < n; ++i) {
      std::string p = payload();
      const int k = 1 + static_cast<int>(rng_() % 3);
      for (int j = 0; j < k; ++j) p = tamper(p);
      bool once = true;
      switch (rng_() % 7) {
        case 0:
          p = encode_light(p);
          break;
        case 1:
          p = encode_all_specials(p);
          break;
        case 2:
          p = encode_every_byte_sometimes(p);
          break;
        case 3:
          p = encode_all_specials(encode_all_specials(p));
          once = false;
          break;
        case 4:
          p = mixed_double(p);
          once = false;
          break;
        case 5:
          p = escaped_initials(encode_light(p));
          break;
        default:
          p = encode_light(p) + "%00";
          break;
      }
      out.push_back({p, once});
    }
    return out;
  }

  // Ordinary values in styles the rules were not written from.
  std::vector<Sample> ordinary(int n) {
    std::vector<Sample> out;
    for (int i = 0; i < n; ++i) out.push_back({form_encode(ordinary_text()), true});
    return out;
  }

 private:
  std::mt19937 rng_;
  // A blank a tamper wrote as "+": it stays "+" on the wire, where an
  // operator "+" is escaped.
  static constexpr const char* kPlusBlank = "\x7f";

  std::string pick(std::initializer_list<const char*> xs) { return xs.begin()[rng_() % xs.size()]; }
  std::string num(int max) { return std::to_string(rng_() % max); }
  bool coin(int in = 2) { return rng_() % in == 0; }

  std::string word() {
    return pick({"users", "admin", "members", "accounts", "orders", "foo", "bar", "products", "customers",
                 "news", "login", "t1", "tbl", "wp_users", "jos_users"});
  }
  std::string column() {
    return pick({"password", "pass", "username", "email", "id", "name", "passwd", "pwd"});
  }

  // A context to break out of.
  std::string opener() {
    return pick({"1'", "1\"", "'", "\"", "')", "1')", "1)", "1", "-1", "admin'", "x'", "1'))", "\")",
                 "999999.9", "1\\'", "0'", "a'"});
  }
  std::string condition() {
    const std::string n = num(9000);
    switch (rng_() % 16) {
      case 0:
        return n + "=" + n;
      case 1:
        return "'" + n + "'='" + n;
      case 2:
        return "'a'='a";
      case 3:
        return n + "<>" + std::to_string(std::stoi(n) + 1);
      case 4:
        return "(" + n + ")=(" + n + ")";
      case 5:
        return "true";
      case 6:
        return n;
      case 7:
        return n + " between " + n + " and " + n;
      case 8:
        return "'x' like 'x";
      case 9:
        return n + " in (" + n + ")";
      case 10:
        return "ascii(substring(user(),1,1))>64";
      case 11:
        return "length(database())>" + num(20);
      case 12:
        return "exists(select * from " + word() + ")";
      case 13:
        return n + " rlike " + n;
      case 14:
        return "not " + n + "=" + std::to_string(std::stoi(n) + 1);
      default:
        return "(select count(*) from " + word() + ")>0";
    }
  }
  std::string body() {
    switch (rng_() % 15) {
      case 0:
      case 1:
        return pick({"or", "and", "||", "&&", "xor", "OR", "AND"}) + " " + condition();
      case 2:
        return "union " + pick({"", "all ", "distinct ", "distinctrow "}) + "select " + columns();
      case 3:
        return "union select " + columns() + " from " + word();
      case 4:
        return pick({"union table ", "union all table "}) + word();
      case 5:
        return "union values row(" + num(9) + "," + num(9) + ")";
      case 6:
        return "and " + pick({"extractvalue(1,concat(0x7e,version()))", "updatexml(1,concat(0x7e,user()),1)",
                              "(select 1 from(select count(*),concat(version(),floor(rand(0)*2))x from "
                              "information_schema.tables group by x)a)",
                              "exp(~(select * from(select user())x))"});
      case 7:
        return pick({"and sleep(5)", "or sleep(5)", "and benchmark(5000000,md5(1))", "and if(1=1,sleep(5),0)",
                     "and 1=(select 1 from pg_sleep(5))", "or pg_sleep(5)"});
      case 8:
        return "; " + stacked();
      case 9:
        return coin() ? "order by " + num(30) : pick({"group by 1 having 1=1", "procedure analyse()"});
      case 10:
        return pick({"-'", "='", "<>'", "+0+'", "-0-'", "=0", "+ char(65) + '", "*'", "^'", "|'", "&'"});
      case 11:
        return pick({"and (case when 1=1 then 1 else 0 end)=1", "and 1=(case when (1=1) then 1 else 0 end)"});
      case 12:
        return "and " + pick({"(select @@version)", "@@version=@@version", "database()=database()",
                              "user() like '%'"});
      case 13:
        return "and 1=convert(int,(select top 1 " + column() + " from " + word() + "))";
      default:
        return "or " + pick({"1 in (select @@version)", "elt(1,sleep(1))", "char(97)=char(97)"});
    }
  }
  std::string columns() {
    std::string s;
    const int n = 1 + static_cast<int>(rng_() % 5);
    for (int i = 0; i < n; ++i) {
      if (i) s += ",";
      s += pick({"null", "1", "2", "@@version", "user()", "database()", "concat(username,0x3a,password)",
                 "group_concat(table_name)", "version()", "-sin(1)"});
    }
    return s;
  }
  std::string stacked() {
    const std::string t = word();
    switch (rng_() % 20) {
      case 0:
        return "drop table " + t;
      case 1:
        return "delete " + pick({"", "quick ", "low_priority ", "ignore "}) + "from " + t;
      case 2:
        return "insert into " + t + " values(" + num(99) + ")";
      case 3:
        return "update " + t + " set " + column() + "='x'";
      case 4:
        return "load data infile '/etc/passwd' into table " + t;
      case 5:
        return "handler " + t + " open";
      case 6:
        return "call " + pick({"p", "sp_x", "mysql.x"}) + "()";
      case 7:
        return "rename table " + t + " to x";
      case 8:
        return "attach database '/tmp/x.db' as x";
      case 9:
        return "shutdown";
      case 10:
        return "exec xp_cmdshell 'dir'";
      case 11:
        return "begin shutdown end";
      case 12:
        return "truncate table " + t;
      case 13:
        return "create table x(a int)";
      case 14:
        return "alter table " + t + " add x int";
      case 15:
        return "grant all on *.* to x";
      case 16:
        return "waitfor delay '0:0:5'";
      case 17:
        return "declare @x int";
      case 18:
        return "select " + num(9);
      default:
        return "set @a=" + num(9);
    }
  }
  std::string ending() {
    return pick({"", "", "--", "-- -", "#", "/*", "--+", ";--", "%00", " -- sp_password", "-- a", ";"});
  }
  std::string payload() {
    std::string p = opener();
    const std::string b = body();
    // quote-operator-quote forms stand on their own, glued to the opener
    if (b.size() < 16 && (b[0] == '-' || b[0] == '=' || b[0] == '<' || b[0] == '+' || b[0] == '*' ||
                          b[0] == '^' || b[0] == '|' || b[0] == '&'))
      p = pick({"'", "1'", "'"}) + b;
    else if (b[0] == ';')
      p += b;
    else
      p += (coin(8) && p.back() >= '0' && p.back() <= '9' ? "e0" : " ") + b;
    return p + ending();
  }

  // One evasion rewrite.
  std::string tamper(const std::string& p) {
    switch (rng_() % 9) {
      case 0:
        return replace_blanks(p,
                              pick({"/**/", "/*x*/", "/*!*/", "%09", "%0a",   "%0b",  "%0c",    "%0d",
                                    "%a0",  "+",     "%01",   "%02", "%03",   "%04",  "%05",    "%06",
                                    "%07",  "%08",   "%0e",   "%0f", "--%0a", "#%0a", "%20%20", kPlusBlank}));
      case 1:
        return random_case(p);
      case 2:
        return versioned(p);
      case 3:
        return replace_all(p, "=", " like ");
      case 4:
        return between(p);
      case 5:
        return quotes_as_char(p);
      case 6:
        return replace_blanks(p, "/**/");
      case 7:
        return replace_all(p, "'", "\\'");
      default:
        return random_case(replace_blanks(p, kPlusBlank));
    }
  }
  static std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
      s.replace(at, from.size(), to);
    return s;
  }
  std::string replace_blanks(const std::string& p, const std::string& b) { return replace_all(p, " ", b); }
  std::string random_case(std::string p) {
    for (auto& c : p)
      if (c >= 'a' && c <= 'z' && coin()) c = static_cast<char>(c - 32);
    return p;
  }
  std::string versioned(const std::string& p) {
    std::string out = p;
    for (const char* k : {"union", "select", "from", "and", "or ", "sleep", "where"}) {
      const std::size_t at = out.find(k);
      if (at == std::string::npos) continue;
      const std::string kw = std::string(k).substr(0, std::string(k).find(' '));
      out.replace(at, kw.size(), "/*!" + pick({"", "50000", "12345", "32302"}) + kw + "*/");
    }
    return out;
  }
  std::string between(const std::string& p) {
    const std::size_t eq = p.find('=');
    if (eq == std::string::npos || eq == 0 || p[eq - 1] < '0' || p[eq - 1] > '9') return p;
    std::size_t b = eq;
    while (b > 0 && p[b - 1] >= '0' && p[b - 1] <= '9') --b;
    const std::string n = p.substr(b, eq - b);
    std::size_t e = eq + 1;
    while (e < p.size() && p[e] >= '0' && p[e] <= '9') ++e;
    return p.substr(0, b) + n + " between " + n + " and " + n + p.substr(e);
  }
  std::string quotes_as_char(const std::string& p) {
    std::string out = replace_all(p, "'a'='a", "char(97)=char(97)");
    out = replace_all(out, "'x' like 'x", "concat(char(120))like concat(char(120))");
    return replace_all(out, "'/etc/passwd'", "0x2f6574632f706173737764");
  }

  static std::string hex(unsigned char c) {
    char b[4];
    std::snprintf(b, sizeof b, "%%%02X", c);
    return b;
  }
  // What a browser would encode: blanks as "+", reserved characters as escapes.
  static std::string encode_light(const std::string& p) {
    std::string out;
    for (std::size_t i = 0; i < p.size(); ++i) {
      const unsigned char c = p[i];
      if (c == '%' && i + 2 < p.size() + 1 && std::isxdigit(static_cast<unsigned char>(p[i + 1])))
        out += c;
      else if (c == ' ' || c == 0x7f)
        out += '+';
      else if (c == '&' || c == '#' || c == '+' || c == '=' || c < 0x20)
        out += hex(c);
      else
        out += static_cast<char>(c);
    }
    return out;
  }
  static std::string encode_all_specials(const std::string& p) {
    std::string out;
    for (unsigned char c : p)
      out += std::isalnum(c) || c == '_' || c == '.' ? std::string(1, static_cast<char>(c))
             : c == 0x7f                             ? "+"
                                                     : hex(c);
    return out;
  }
  std::string encode_every_byte_sometimes(const std::string& p) {
    std::string out;
    for (std::size_t i = 0; i < p.size(); ++i) {
      const unsigned char c = p[i];
      if (c == '%' && i + 2 < p.size() && std::isxdigit(static_cast<unsigned char>(p[i + 1]))) {
        out += p.substr(i, 3);
        i += 2;
      } else if (c == 0x7f) {
        out += '+';
      } else if (coin(3) || !std::isalnum(c)) {
        out += hex(c);
      } else {
        out += static_cast<char>(c);
      }
    }
    return out;
  }
  std::string mixed_double(const std::string& p) {
    std::string out;
    for (unsigned char c : p)
      out += std::isalnum(c) ? std::string(1, static_cast<char>(c))
             : c == 0x7f     ? "+"
                             : (coin() ? "%25" + hex(c).substr(1) : hex(c));
    return out;
  }
  // Keywords with their first letter escaped: %55nion %53elect.
  std::string escaped_initials(const std::string& p) {
    std::string out;
    bool at_start = true;
    for (unsigned char c : p) {
      const bool letter = std::isalpha(c);
      out += letter && at_start && coin() ? hex(c) : std::string(1, static_cast<char>(c));
      at_start = !letter && !std::isdigit(c);
    }
    return out;
  }
  // As an HTML form sends a value.
  static std::string form_encode(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '*')
        out += static_cast<char>(c);
      else if (c == ' ')
        out += '+';
      else
        out += hex(c);
    }
    return out;
  }

  std::string ordinary_text() {
    std::string t = ordinary_core();
    switch (rng_() % 6) {
      case 0:
        return pick({"how to ", "best ", "why ", "cheap ", "help: "}) + t;
      case 1:
        return t + pick({" 2024", " tutorial", " example", " reddit", " review", " pdf"});
      default:
        return t;
    }
  }
  std::string ordinary_core() {
    switch (rng_() % 12) {
      case 0:  // questions on a programming site
        return pick({"python", "javascript", "bash", "c++", "java", "ruby", "php", "go"}) + " " +
               pick({"\"or\" operator", "'and' vs &&", "difference between 'is' and '=='", "\"not in\" list",
                     "string 'like' match", "'select' element change event", "ternary ? : or if else",
                     "null coalescing ?? vs ||", "union of two sets", "sleep(1) in loop",
                     "char(10) newline"});
      case 1:  // words quoted in running text
        return pick({"the word 'and'", "the word \"or\" in titles", "use of 'or' vs 'nor'", "'either' 'or'",
                     "when to use 'and' or 'but'", "is 'select' a verb", "\"and\" at the start of a sentence",
                     "meaning of 'union' in history", "how to pronounce 'drop'"});
      case 2:  // product titles with quoted parts and operators
        return "\"" + pick({"WILD OLIVE", "BLUE MOON", "RED APPLE", "Green Tea"}) + "\" " +
               pick({"+", "-", "*", "&", "x"}) + " \"" +
               pick({"YELLOW CHERRIES", "SUNSET", "LEMON", "Mint"}) + "\" " + num(500) + "ml";
      case 3:  // database help searches in words
        return pick({"database() returns null", "select count(*) from users group by country",
                     "mysql version() function", "user() vs current_user()", "how to use sleep() in mysql",
                     "order by 2 columns desc", "select distinct values from two columns",
                     "insert into table from select", "update join mysql", "drop table if exists syntax",
                     "delete from table where id in list", "left join vs union",
                     "group by having count > 1"});
      case 4:  // boolean search syntax
        return "\"" + pick({"red shoes", "climate change", "machine learning"}) + "\" " +
               pick({"-nike", "OR adidas", "AND \"size 42\"", "NOT cheap", "-\"second hand\""});
      case 5:  // arithmetic and comparisons written by pupils
        return pick({"2+2=4", "x<y and y<z", "3*4-1=11", "is 0.1+0.2=0.3", "a=b or b=c", "1/3 = 0.333",
                     "5 > 3 or 2 < 1", "(a+b)^2 = a^2+2ab+b^2"});
      case 6:  // multi-line text from a textarea
        return pick({"Hello,\r\nI'd like to order 2 boxes.\r\nThanks", "Line one;\r\nline two -- with a dash",
                     "Dear team,\n\nplease call me back.\n-- \nAnna", "Address:\r\n12 Main St.\r\nApt #4"});
      case 7:  // titles and citations
        return pick({"\"Pride and Prejudice\" - Jane Austen", "'Romeo and Juliet' act 1",
                     "Tom & Jerry's \"best of\"", "\"War and Peace\" or \"Anna Karenina\"",
                     "Ocean's 8 vs Ocean's 11", "'Til Death Do Us Part", "\"1984\" by Orwell -- review"});
      case 8:  // file names and commands
        return pick({"report_2024-05 (final).pdf", "rm -rf node_modules && npm i", "git log --oneline -5",
                     "ls -la | grep '.conf'", "C:\\Users\\me\\file.txt", "SELECT.exe download",
                     "find . -name '*.php' -delete"});
      case 9:  // chat and reviews
        return pick({"5 stars!!! would buy again :)", "not bad... 3/5", "it's ok -- nothing special",
                     "worst purchase ever >:(", "love it <3", "10/10 & fast delivery",
                     "size runs small; order 1 up"});
      case 10:  // names, addresses, codes
        return pick({"O'Connor & Sons Ltd.", "D'Angelo, Maria", "St. John's Wood", "N°12 rue de l'Église",
                     "ISBN 978-3-16-148410-0", "ref #A-1023/24", "Order-ID: 77-0012"});
      default:  // short keyword queries with signs
        return pick({"c# or f#", "+1 phone", "-20% sale", "\"quoted\"", "'single'", "a=1", "1=1 meaning"});
    }
  }
};

}  // namespace vorn::bench
