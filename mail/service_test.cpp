/*
 * Registers only a plain SMTP service, then checks what mail_register_tls derives from it. The
 * twins get their own configuration keys while sharing SMTP's allow list, line limit and
 * plain-service link. POP3 and IMAP twins are left out.
 */
#include "mail/service.h"

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/network.h"
#include "core/test_fixture.h"

namespace velmor::mail {
namespace {

using MailServiceTest = SuiteTest;

TEST_F(MailServiceTest, TwinServicesShareTheirPlainServicesSessionsUnderTheirOwnKeys) {
  // The line_limit of 512 is given only here, so finding it on smtps proves the twin inherits it.
  service_register({.number = svc::smtp, .name = "smtp", .port = &config.smtp_sock_port,
                    .allow = &config.smtp_allow, .line_limit = 512});
  mail_register_tls();
  const ServiceDescriptor* smtps = service_find(svc::smtps);
  const ServiceDescriptor* submission = service_find(svc::submission);
  ASSERT_TRUE(smtps && submission);
  EXPECT_TRUE(smtps->implicit_tls);
  EXPECT_FALSE(submission->implicit_tls);
  EXPECT_EQ(smtps->port, &config.smtps_sock_port);
  EXPECT_EQ(submission->enabled, &config.submission_sock_enabled);
  EXPECT_EQ(smtps->allow, &config.smtp_allow);
  EXPECT_EQ(smtps->line_limit, 512u);
  EXPECT_EQ(smtps->plain, svc::smtp);
  // No POP3 or IMAP service was registered, so service_find returns null for their twins.
  EXPECT_EQ(service_find(svc::pops), nullptr);  // no POP3 service, no twin
  EXPECT_EQ(service_find(svc::imaps), nullptr);
}

}  // namespace
}  // namespace velmor::mail
